#!/usr/bin/env bash
# The model commands.
#  1. "availability" start-up next to the minimal C program, with a complete model
#     installed (every check runs; the runtime module must not be loaded), and
#     "classify" end to end with the tiny test model.
#  2. Models of real size and vocabulary (bench/real_models.sh: a 0.6B Qwen3-like and
#     a 1B Llama-3.2-like, Q4_K_M, and with KORVANE_BENCH_ALL=1 Q8_0 too, random
#     weights): "classify" of documents of about 100, 400 and 1500 tokens with 4 labels,
#     and "interpret", each cold (the shared prefix evaluated and kept) and warm (the kept
#     prefix loaded): the shared prefix's tokens and the rest, load, prompt, generation
#     and grammar time, time to first token, peak RSS against the file, end to end; next
#     to an earlier build's cold run (KORVANE_BASELINE_BUILD) and llama.cpp's own
#     llama-completion (on the same prebuilt libraries as the helper) on the same cold
#     prompt, grammar, budget and threads; the goals with their figures; llama-bench
#     throughput of the release's prebuilt per-CPU libraries (and, with
#     KORVANE_BENCH_SOURCE=1, of a source build for AVX2, tens of minutes to build).
#  3. The grammar's two ways of choosing a token, replayed over each vocabulary.
# The first run makes the models (minutes).
source "$(dirname "$0")/lib.sh"
source "$root/bench/real_models.sh"
source "$root/bench/llama_tools.sh"
cmake --build "$build" -- -j2 make_tiny_model model_timing grammar_cost korvane_model_module >/dev/null
"$build/make_tiny_model" "$work/models"
share="$work/share/korvane-content-helper"
mkdir -p "$share"
cp "$work/models/tiny.gguf" "$share/model.gguf"
export XDG_DATA_HOME="$work/share"
# A model file changed in the last two seconds is never remembered: settled first.
sleep 3
# Every measurement holds the machine's benchmark lock (bench, lib.sh).

echo "== start-up and the tiny model"
bench compare "availability vs minimal C" 1.4 "$helper availability" "$minimal"
"$helper" availability
loaded=$(LD_DEBUG=files "$helper" availability 2>&1 >/dev/null | grep -c 'korvane-model\.so' || true)
printf 'availability loads korvane-model.so: %s\n' "$([[ $loaded -eq 0 ]] && echo no || echo YES)"
printf '%s' '{"text":"Invoice 4471\nAmount due: 120.00 EUR by March 3.","categories":[{"id":"invoice"},{"id":"receipt"}]}' \
  >"$work/tiny-classify.json"
json="$work/tiny.json"
bench hyperfine --warmup 3 --runs 20 --export-json "$json" "$helper classify <$work/tiny-classify.json" >/dev/null 2>&1
python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(f"classify end to end, tiny model: {r['mean']*1000:.1f} ms (+/- {r['stddev']*1000:.1f})")
PY
# The exchange runs in a child process: what starting, answering from and ending it costs.
for run in 1 2 3; do "$build/model_timing" "$work/models/tiny.gguf" classify "$work/tiny-classify.json" default; done |
  python3 -c '
import json, sys
rows = [json.loads(l) for l in sys.stdin]
child = sorted(r["process_s"] for r in rows)[len(rows) // 2]
print(f"child process of the exchange, tiny model: {child*1000:.1f} ms (median of {len(rows)})")'

echo "== models of real size"
make_real_models
# llama.cpp's own tools: the release's prebuilt libraries with llama-completion and
# llama-bench compiled against them (a minute or two); the source build of the tools takes
# tens of minutes of every core, so it runs only when asked (KORVANE_BENCH_SOURCE=1).
prebuilt_llama
[[ -n ${KORVANE_BENCH_SOURCE:-} ]] && build_llama_tools

# The requests. The documents: invoice and letter prose, cut to about 100, 400 and 1500
# tokens of the Qwen3 vocabulary (the prompt around them adds the labels).
python3 - "$work/sentences.json" <<'PY'
import json, random, sys
r = random.Random(4471)
parts = ["Invoice number {n} was issued on {d} March 2025 for the delivery of {q} units of {item}.",
         "The amount due is {a}.{c:02d} EUR, payable within {t} days to account DE{n}{q}00.",
         "Dear Ms. Lindqvist, thank you for your order of {d} February; the {item} left our warehouse in Bremen today.",
         "Please quote reference {n}-{q} with every payment, or the transfer may be returned.",
         "Late payments carry interest of {t}.5 percent above the base rate, as agreed in the framework contract.",
         "Our support team answers questions about {item} on weekdays between 8:00 and 17:00.",
         "Item {q}: {item}, unit price {a}.{c:02d} EUR, discount {t} percent, VAT 19 percent."]
items = ["stainless steel brackets", "printer cartridges", "oak shelving", "network switches", "safety gloves",
         "LED panels", "office chairs", "paper rolls"]
sentences = [r.choice(parts).format(n=r.randint(1000, 9999), d=r.randint(1, 28), q=r.randint(2, 400),
                                    item=r.choice(items), a=r.randint(10, 9000), c=r.randint(0, 99),
                                    t=r.randint(2, 60)) for _ in range(400)]
json.dump([" ".join(sentences[:i]) for i in range(1, len(sentences) + 1)], open(sys.argv[1], "w"))
PY
"$build/make_bench_model" tokenize "$models/qwen3-0.6b-f16.gguf" <"$work/sentences.json" >"$work/sentence-ids.json"
python3 - "$work/sentences.json" "$work/sentence-ids.json" "$work" <<'PY'
import json, sys
texts, ids, work = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), sys.argv[3]
categories = [{"id": "invoice", "description": "a bill that asks for payment"},
              {"id": "receipt", "description": "proof that a payment was made"},
              {"id": "contract", "description": "an agreement with terms signed by both sides"},
              {"id": "letter", "description": "other correspondence"}]
for size in (100, 400, 1500):
    document = max((t for t, i in zip(texts, ids) if len(i) <= size), key=len)
    open(f"{work}/document-{size}.txt", "w").write(document)
    json.dump({"text": document, "categories": categories, "max_tokens": 128}, open(f"{work}/classify-{size}.json", "w"))
json.dump({"instruction": "Put the invoices and the contracts into their own folders, and the photos into Pictures.",
           "existing_subfolders": ["Taxes", "Archive"], "max_tokens": 256}, open(f"{work}/interpret.json", "w"))
PY
for family in "${real_model_families[@]}"; do check_vocabulary "$family" "$work/document-1500.txt"; done
threads=$("$build/model_timing" "$work/models/tiny.gguf" classify "$work/tiny-classify.json" default |
  python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["threads"])')
# 0 is the helper's choice per evaluation from the free physical cores; llama.cpp's
# tools get a fixed count: the same, or for 0 every CPU, as their own -t 0 does.
llama_threads=$threads
((llama_threads > 0)) || llama_threads=$(nproc)
echo "threads: helper $threads (0: its own choice), llama.cpp's tools $llama_threads"

# The prompt exactly as the helper frames it, in the runtime's built-in template for
# the family (chatml for Qwen3, llama3 for Llama 3.2), for llama-completion.
render_prompt() {  # FAMILY DUMP_DIR
  python3 - "$1" "$2" <<'PY'
import sys
family, d = sys.argv[1], sys.argv[2]
system, user = open(f"{d}/system.txt").read(), open(f"{d}/user.txt").read()
if family.startswith("qwen3"):
    text = f"<|im_start|>system\n{system}<|im_end|>\n<|im_start|>user\n{user}<|im_end|>\n<|im_start|>assistant\n"
else:
    text = (f"<|start_header_id|>system<|end_header_id|>\n\n{system}<|eot_id|>"
            f"<|start_header_id|>user<|end_header_id|>\n\n{user}<|eot_id|>"
            f"<|start_header_id|>assistant<|end_header_id|>\n\n")
open(f"{d}/prompt.txt", "w").write(text)
PY
}

# Each model and request, cold (no kept prefix: a fresh cache folder) and warm (the
# prefix kept by the cold run), part by part (model_timing) and end to end (the helper,
# with its peak RSS, the model's child included). KORVANE_BASELINE_BUILD names a build
# folder of an earlier state whose model_timing gives "today's" cold run; llama-completion
# runs the same cold prompt for classify-1500 and interpret. KORVANE_BENCH_ALL=1 adds the
# Q8_0 models.
# KORVANE_BENCH_MODELS and KORVANE_BENCH_REQUESTS (blank-separated) choose fewer.
bench_models=(qwen3-0.6b-q4_k_m llama3.2-1b-q4_k_m)
[[ -n ${KORVANE_BENCH_ALL:-} ]] && bench_models+=(qwen3-0.6b-q8_0 llama3.2-1b-q8_0)
requests=(classify-100 classify-400 classify-1500 interpret)
[[ -n ${KORVANE_BENCH_MODELS:-} ]] && read -ra bench_models <<<"$KORVANE_BENCH_MODELS"
[[ -n ${KORVANE_BENCH_REQUESTS:-} ]] && read -ra requests <<<"$KORVANE_BENCH_REQUESTS"
baseline=${KORVANE_BASELINE_BUILD:-}
results="$work/results.jsonl"
: >"$results"
timed() {  # LABEL OUTPUT COMMAND...: one run with its wall time and peak RSS appended to OUTPUT
  local label=$1 out=$2
  shift 2
  bench /usr/bin/time -a -o "$out" -f "$label %e %M" "$@" >/dev/null 2>&1 || echo "$label failed" >>"$out"
}
for model in "${bench_models[@]}"; do
  file="$models/$model.gguf"
  ln -sf "$file" "$share/model.gguf"
  # The page cache holds the model before anything is timed.
  cat "$file" >/dev/null
  for request in "${requests[@]}"; do
    command=${request%%-*}
    dump="$work/$model-$request"
    mkdir -p "$dump"
    XDG_CACHE_HOME="$dump/none" "$build/model_timing" "$file" "$command" "$work/$request.json" --dump "$dump" >/dev/null
    render_prompt "${model%-q*}" "$dump"
    : >"$dump/runs"
    # End to end: cold then warm in a fresh cache, twice.
    for run in 1 2; do
      rm -rf "$dump/e2e"
      timed cold "$dump/runs" env XDG_CACHE_HOME="$dump/e2e" "$helper" "$command" <"$work/$request.json"
      timed warm "$dump/runs" env XDG_CACHE_HOME="$dump/e2e" "$helper" "$command" <"$work/$request.json"
    done
    rm -rf "$dump/parts"
    cold=$(XDG_CACHE_HOME="$dump/parts" bench "$build/model_timing" "$file" "$command" "$work/$request.json" "$threads")
    warm=$(XDG_CACHE_HOME="$dump/parts" bench "$build/model_timing" "$file" "$command" "$work/$request.json" "$threads")
    today=null
    if [[ -n $baseline ]]; then
      # A fresh cache folder: a prefix the baseline kept earlier would make its cold run warm.
      today=$(XDG_CACHE_HOME="$dump/today" bench "$baseline/model_timing" "$file" "$command" "$work/$request.json" \
        "$threads")
    fi
    if [[ $request == classify-1500 || $request == interpret ]]; then
      budget=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["max_tokens"])' "$work/$request.json")
      "$prebuilt_dir/bin/llama-completion" -m "$file" -f "$dump/prompt.txt" -n 0 --no-warmup -no-cnv \
        -c 8192 -t 1 --verbose-prompt -lv 4 >"$dump/prompt-only.log" 2>&1 </dev/null || true
      prompt_tokens=$(sed -n 's/.*number of tokens in prompt = \([0-9]*\).*/\1/p' "$dump/prompt-only.log")
      for run in 1 2; do
        timed llama "$dump/runs" "$prebuilt_dir/bin/llama-completion" -m "$file" -f "$dump/prompt.txt" \
          --grammar-file "$dump/grammar.gbnf" -n "$budget" --temp 0 -no-cnv --no-warmup -t "$llama_threads" \
          -tb "$llama_threads" -c $((${prompt_tokens:-4096} + budget)) -b 512 -ub 512 </dev/null
      done
    fi
    python3 - "$model" "$request" "$(stat -L -c %s "$file")" "$dump/runs" "$cold" "$warm" "$today" \
      "$dump/prompt-only.log" >>"$results" <<'PY'
import json, os, re, sys
model, request, size, runs, cold, warm, today, log = sys.argv[1:9]
# llama.cpp logs its attention cache as "size = X MiB (N cells, ...)".
found = re.search(r"llama_kv_cache: size = +([0-9.]+) MiB \( *([0-9]+) cells", open(log).read()) if os.path.exists(log) else None
per_cell = float(found.group(1)) * 2**20 / int(found.group(2)) if found else None
e2e = {}
for line in open(runs):
    parts = line.split()
    if len(parts) == 3: e2e.setdefault(parts[0], []).append((float(parts[1]), int(parts[2])))
print(json.dumps({"model": model, "request": request, "file_bytes": int(size), "e2e": e2e, "kv_bytes_per_cell": per_cell,
                  "cold": json.loads(cold), "warm": json.loads(warm), "today": json.loads(today)}))
PY
  done
done
cp "$results" "${KORVANE_BENCH_RESULTS:-/dev/null}" 2>/dev/null || true

python3 - "$results" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
def ttft(t):  # time to the first answer token: module, runtime start, load, prompt and one answer token
    return (t["module_s"] + t.get("runtime_s", 0) + t["load_s"] + t["prompt_s"] +
            t["generate_s"] / max(t["generated_tokens"], 1))
def mean(runs): return sum(r[0] for r in runs) / len(runs) if runs else float("nan")
print("where the time goes (model_timing; s): shared prefix tokens + the rest; start (the module, and the")
print("runtime loading and scoring ggml's CPU libraries); load (reading and repacking the weights, the context),")
print("with the page cache warm;")
print("prompt (of which the prefix: evaluated and kept when cold, loaded when warm); generation (of which grammar);")
print("the answer's tokens, its evaluations and the drafts accepted (of which the grammar forced)")
print(f"{'model':<20}{'request':<15}{'run':<6}{'shared':>7}{'rest':>6}{'start':>7}{'load':>7}{'prompt':>8}{'prefix':>8}"
      f"{'gen':>5}{'evals':>6}{'drafts':>7}{'forced':>7}{'gen s':>7}{'grammar':>8}{'TTFT':>7}{'e2e s':>7}{'RSS MiB':>8}"
      f"{'RSS/file':>9}")
for r in rows:
    for run in ("cold", "warm"):
        t = r[run]
        runs = r["e2e"].get(run, [])
        rss = max((x[1] for x in runs), default=0)
        print(f"{r['model']:<20}{r['request']:<15}{run + ('' if t['prefix'] == ('stored' if run == 'cold' else 'loaded') else '?'):<6}"
              f"{t['shared_tokens']:>7}{t['prompt_tokens'] - t['shared_tokens']:>6}"
              f"{t['module_s'] + t.get('runtime_s', 0):>7.2f}{t['load_s']:>7.2f}{t['prompt_s']:>8.2f}{t['prefix_s']:>8.2f}{t['generated_tokens']:>5}"
              f"{t['evaluations']:>6}{t['drafts_accepted']:>7}{t.get('forced_accepted', 0):>7}{t['generate_s']:>7.2f}{t['grammar_s']:>8.3f}{ttft(t):>7.2f}{mean(runs):>7.2f}{rss / 1024:>8.0f}"
              f"{rss * 1024 / r['file_bytes']:>9.2f}")
print("goals (time to first answer token, model_timing; end to end beside it):")
def goal(label, value, target, note=""):
    state = "n/a" if value is None else ("met" if value <= target else "NOT met")
    shown = "not run" if value is None else f"{value:.3f}"
    print(f"  {label:<58} {shown:>8}  (target <= {target}) {state}{note}")
for r in rows:
    name = f"{r['model']} {r['request']}"
    c, w = r["cold"], r["warm"]
    # Warm, only the load and the tokens after the shared prefix should remain: their
    # evaluation is the cold run's prompt time less its prefix's.
    rest = w["load_s"] + c["prompt_s"] - c["prefix_s"]
    goal(f"{name}: warm TTFT / (load + the rest's evaluation)", ttft(w) / rest, 1.1,
         f"   ({ttft(w):.2f} s against {rest:.2f} s)")
    goal(f"{name}: cold / today's TTFT", ttft(c) / ttft(r["today"]) if r["today"] else None, 1.03)
    if r["request"].startswith("classify"):
        for run, t in (("cold", c), ("warm", w)):
            goal(f"{name}: evaluations / answer tokens, {run}", t["evaluations"] / max(t["generated_tokens"], 1), 0.7,
                 f"   ({t['evaluations']} for {t['generated_tokens']}; today "
                 + (f"{r['today']['evaluations'] / max(r['today']['generated_tokens'], 1):.2f})" if r["today"] else "not run)"))
    rss = max((x[1] for x in r["e2e"].get("cold", []) + r["e2e"].get("warm", [])), default=0)
    if r.get("kv_bytes_per_cell"):
        # The cache holds the context's cells rounded up to 256, as llama.cpp allocates it
        # (1,922 asked for, 2,048 held: 224 MiB, not 210, on Qwen3 0.6B).
        cells = -(-c["context_tokens"] // 256) * 256
        bound = r["file_bytes"] + r["kv_bytes_per_cell"] * cells + 100 * 2**20
        goal(f"{name}: peak RSS / (file + attention cache + 100 MiB)", rss * 1024 / bound, 1.0,
             f"   ({rss / 1024:.0f} MiB against {bound / 2**20:.0f} MiB)")
print("end to end runs (s): " + "; ".join(f"{r['model']} {r['request']} " + ", ".join(
    f"{k} {[x[0] for x in v]}" for k, v in r["e2e"].items()) for r in rows))
PY

# "held": CPU 0, one of the cores a run is pinned to, kept busy by a loop until released.
busy=
hold_core() {
  busy=
  if [[ $1 == held ]]; then
    taskset -c 0 sh -c 'while :; do :; done' &
    busy=$!
  fi
}
release_core() {
  [[ -n $busy ]] && kill "$busy"
  busy=
}

echo "== the answer on 2 and 4 cores, quiet and with one of them held by a busy loop (model_timing, warm)"
# Against the one-token-on-one-thread path of before (--path 1, on one thread): the same
# logits at every step (their digest), and the answer's speed.
answers="$work/answers.jsonl"
: >"$answers"
for model in "${bench_models[@]}"; do
  file="$models/$model.gguf"
  for request in "${requests[@]}"; do
    [[ $request == classify-1500 || $request == interpret ]] || continue
    command=${request%%-*}
    parts="$work/$model-$request/parts"
    line=$(XDG_CACHE_HOME="$parts" bench "$build/model_timing" "$file" "$command" "$work/$request.json" --path 1 1)
    printf '{"model":"%s","request":"%s","cores":1,"load":"alone path","run":%s}\n' "$model" "$request" "$line" >>"$answers"
    for cores in 2 4; do
      ((cores <= $(nproc))) || continue
      for load in quiet held; do
        hold_core "$load"
        line=$(XDG_CACHE_HOME="$parts" bench taskset -c "0-$((cores - 1))" "$build/model_timing" "$file" "$command" \
          "$work/$request.json" default)
        release_core
        printf '{"model":"%s","request":"%s","cores":%d,"load":"%s","run":%s}\n' "$model" "$request" "$cores" "$load" \
          "$line" >>"$answers"
      done
    done
  done
done
python3 - "$answers" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
base = {(r["model"], r["request"]): r["run"] for r in rows if r["cores"] == 1}
print(f"  {'model':<20}{'request':<15}{'cores':>6} {'load':<6}{'tokens':>7}{'evals':>6}{'drafts':>7}{'forced':>7}{'tok/s':>7}"
      f"{'x alone':>8}  logits")
for r in rows:
    t, b = r["run"], base[(r["model"], r["request"])]
    speed = t["generated_tokens"] / t["generate_s"]
    ratio = speed / (b["generated_tokens"] / b["generate_s"])
    same = "identical" if t["logits_digest"] == b["logits_digest"] else "DIFFER"
    print(f"  {r['model']:<20}{r['request']:<15}{r['cores']:>6} {r['load'][:6]:<6}{t['generated_tokens']:>7}"
          f"{t['evaluations']:>6}{t['drafts_accepted']:>7}{t.get('forced_accepted', 0):>7}{speed:>7.1f}{ratio:>8.2f}  {same}")
print("goals:")
for r in rows:
    if r["cores"] == 1: continue
    t, b = r["run"], base[(r["model"], r["request"])]
    name = f"{r['model']} {r['request']} {r['cores']} cores {r['load']}"
    same = t["logits_digest"] == b["logits_digest"] and t["generated_tokens"] == b["generated_tokens"]
    print(f"  {name + ': logits of every step as alone on one thread':<86} {'met' if same else 'NOT met'}")
    ratio = (t["generated_tokens"] / t["generate_s"]) / (b["generated_tokens"] / b["generate_s"])
    target = 1.4 if r["cores"] == 4 else 1.0
    print(f"  {name + ': answer tokens/s / one thread alone':<86} {ratio:6.2f} (target >= {target}) "
          f"{'met' if ratio >= target else 'NOT met'}")
    if r["request"].startswith("classify"):
        share = t["evaluations"] / t["generated_tokens"]
        print(f"  {name + ': evaluations / answer tokens':<86} {share:6.2f} (target <= 0.7) "
              f"{'met' if share <= 0.7 else 'NOT met'}")
PY

echo "== classify end to end on 2 and 4 cores beside llama-completion, quiet and with one of them held by a busy loop"
# The same cold prompt, grammar and budget; llama-completion on as many threads as cores,
# as its user would pass them. Cold: a fresh cache folder; warm: the prefix it kept.
pinned="$work/pinned.jsonl"
: >"$pinned"
for model in "${bench_models[@]}"; do
  file="$models/$model.gguf"
  ln -sf "$file" "$share/model.gguf"
  for request in "${requests[@]}"; do
    dump="$work/$model-$request"
    [[ $request == classify-* && -f $dump/prompt-only.log ]] || continue
    budget=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["max_tokens"])' "$work/$request.json")
    prompt_tokens=$(sed -n 's/.*number of tokens in prompt = \([0-9]*\).*/\1/p' "$dump/prompt-only.log")
    for cores in 2 4; do
      ((cores <= $(nproc))) || continue
      for load in quiet held; do
        hold_core "$load"
        : >"$dump/pinned-runs"
        for run in 1 2; do
          rm -rf "$dump/pinned"
          timed cold "$dump/pinned-runs" env XDG_CACHE_HOME="$dump/pinned" taskset -c "0-$((cores - 1))" "$helper" classify \
            <"$work/$request.json"
          timed warm "$dump/pinned-runs" env XDG_CACHE_HOME="$dump/pinned" taskset -c "0-$((cores - 1))" "$helper" classify \
            <"$work/$request.json"
          # Held, llama-completion's threads wait on each other for minutes: once is enough.
          [[ $load == held && $run == 2 ]] ||
            timed llama "$dump/pinned-runs" taskset -c "0-$((cores - 1))" "$prebuilt_dir/bin/llama-completion" -m "$file" \
              -f "$dump/prompt.txt" --grammar-file "$dump/grammar.gbnf" -n "$budget" --temp 0 -no-cnv --no-warmup \
              -t "$cores" -tb "$cores" -c $((${prompt_tokens:-4096} + budget)) -b 512 -ub 512 </dev/null
        done
        release_core
        python3 - "$model" "$request" "$cores" "$load" "$dump/pinned-runs" >>"$pinned" <<'PY'
import json, sys
model, request, cores, load, runs = sys.argv[1:6]
e2e = {}
for line in open(runs):
    parts = line.split()
    if len(parts) == 3: e2e.setdefault(parts[0], []).append(float(parts[1]))
print(json.dumps({"model": model, "request": request, "cores": int(cores), "load": load, "e2e": e2e}))
PY
      done
    done
  done
done
python3 - "$pinned" <<'PY'
import json, sys
def mean(v): return sum(v) / len(v) if v else float("nan")
for r in (json.loads(l) for l in open(sys.argv[1])):
    e = r["e2e"]
    cold, warm, llama = mean(e.get("cold", [])), mean(e.get("warm", [])), mean(e.get("llama", []))
    name = f"{r['model']} {r['request']} {r['cores']} cores {r['load']}"
    print(f"  {name}: cold {cold:.2f} s, warm {warm:.2f} s, llama-completion {llama:.2f} s")
    targets = [("cold", cold, 1.0 if r["cores"] == 2 else 1.2), ("warm", warm, 0.5)]
    for run, value, target in targets:
        ratio = value / llama
        print(f"    {run} end to end / llama-completion {ratio:6.2f} (target <= {target}) {'met' if ratio <= target else 'NOT met'}")
    if r["load"] == "held":
        print(f"    cold ahead of llama-completion by {llama - cold:.2f} s ({'met' if cold < llama else 'NOT met'})")
PY

echo "== raw throughput, llama-bench (prompt 512 tokens, 64 generated): a source build for AVX2"
echo "   and the release's prebuilt libraries the helper ships (the CPU variant ggml's loader picks)"
for model in qwen3-0.6b-q4_k_m qwen3-0.6b-q8_0 llama3.2-1b-q4_k_m llama3.2-1b-q8_0; do
  for way in source prebuilt; do
    [[ $way == source && ! -x $tools_dir/bin/llama-bench ]] && continue
    dir=$tools_dir
    [[ $way == prebuilt ]] && dir=$prebuilt_dir
    bench "$dir/bin/llama-bench" -m "$models/$model.gguf" -p 512 -n 64 -t "1,$llama_threads" -r 1 -o json 2>/dev/null |
      python3 -c '
import json, sys
way, model = sys.argv[1], sys.argv[2]
for r in json.load(sys.stdin):
    kind = "prompt" if r["n_prompt"] else "generation"
    speed, threads = r["avg_ts"], r["n_threads"]
    print(f"  {model:<20} {way:<9} {kind:<11} {threads} threads {speed:8.2f} tok/s")
' "$way" "$model"
  done
done
[[ -f $cache/source-setup-times ]] && printf 'set-up of the source build (s): %s\n' "$(tr '\n' ' ' <"$cache/source-setup-times")"
printf 'set-up of the prebuilt libraries (s): %s\n' "$(cat "$prebuilt_dir/setup-times")"

echo "== choosing a token under the grammar, replayed (per answer token)"
printf '%s' '{"label":"invoice","evidence":"Invoice number 4471 was issued on 3 March 2025","confident":true}' \
  >"$work/classify-answer.txt"
printf '%s' '{"groups":[{"name":"Invoices","destination":"Invoices","kind":"content","category_description":"invoices and bills"},{"name":"Contracts","destination":"Contracts","kind":"content","category_description":"signed agreements"},{"name":"Pictures","destination":"Pictures","kind":"file_type","file_types":["jpg","jpeg","png","heic"]}],"supported":true,"ambiguous":false}' \
  >"$work/interpret-answer.txt"
for model in qwen3-0.6b-q4_k_m llama3.2-1b-q4_k_m; do
  for command in classify interpret; do
    mkdir -p "$work/$model-$command"
    request=$command
    [[ $command == classify ]] && request=classify-1500
    XDG_CACHE_HOME="$work/none" "$build/model_timing" "$models/$model.gguf" "$command" "$work/$request.json" \
      --dump "$work/$model-$command" >/dev/null
    bench "$build/grammar_cost" "$models/$model.gguf" "$work/$model-$command/grammar.gbnf" "$work/$command-answer.txt" |
      python3 -c '
import json, sys
r = json.loads(sys.stdin.read())
tokens, size = r["tokens"], r["vocabulary"]
best, whole = r["best_only_s_per_token"] * 1e3, r["whole_vocabulary_s_per_token"] * 1e3
print(f"  {sys.argv[1]:<20} {sys.argv[2]:<10} {tokens:>3} tokens, vocabulary {size}: best token only "
      f"{best:.3f} ms, whole vocabulary {whole:.2f} ms")
' "$model" "$command"
  done
done
