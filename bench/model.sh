#!/usr/bin/env bash
# The model commands.
#  1. "availability" start-up next to the minimal C program, with a complete model
#     installed (every check runs; the runtime module must not be loaded), and
#     "classify" end to end with the tiny test model.
#  2. Models of real size and vocabulary (bench/real_models.sh: a 0.6B Qwen3-like and
#     a 1B Llama-3.2-like, Q4_K_M and Q8_0, random weights): "classify" of a
#     1500-token document with 4 labels and "interpret" end to end next to llama.cpp's
#     own llama-completion (on the same prebuilt libraries as the helper) on the same
#     prompt, grammar, budget and threads; the
#     exchange taken apart (prompt and generation tokens/s, time to first token,
#     grammar time per token); peak RSS against the file; llama-bench throughput of
#     the source build and of the release's prebuilt per-CPU libraries.
#  3. The grammar's two ways of choosing a token, replayed over each vocabulary.
# The first run makes the models and builds llama.cpp's tools (tens of minutes).
source "$(dirname "$0")/lib.sh"
source "$root/bench/real_models.sh"
source "$root/bench/llama_tools.sh"
cmake --build "$build" -- -j2 make_tiny_model model_timing grammar_cost korvane_model_module >/dev/null
"$build/make_tiny_model" "$work/models"
share="$work/share/korvane-content-helper"
mkdir -p "$share"
cp "$work/models/tiny.gguf" "$share/model.gguf"
export XDG_DATA_HOME="$work/share"
# Every measurement holds the machine's benchmark lock (bench, lib.sh).

echo "== start-up and the tiny model"
bench compare "availability vs minimal C" 1.3 "$helper availability" "$minimal"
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
build_llama_tools
prebuilt_llama

# The requests. The document: invoice and letter prose, cut to 1500 tokens of the
# Qwen3 vocabulary (the prompt around it adds the labels and the schema).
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
document = max((t for t, i in zip(texts, ids) if len(i) <= 1500), key=len)
open(f"{work}/document.txt", "w").write(document)
categories = [{"id": "invoice", "description": "a bill that asks for payment"},
              {"id": "receipt", "description": "proof that a payment was made"},
              {"id": "contract", "description": "an agreement with terms signed by both sides"},
              {"id": "letter", "description": "other correspondence"}]
json.dump({"text": document, "categories": categories, "max_tokens": 128}, open(f"{work}/classify.json", "w"))
json.dump({"instruction": "Put the invoices and the contracts into their own folders, and the photos into Pictures.",
           "existing_subfolders": ["Taxes", "Archive"], "max_tokens": 256}, open(f"{work}/interpret.json", "w"))
PY
for family in "${real_model_families[@]}"; do check_vocabulary "$family" "$work/document.txt"; done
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

# End to end, the helper's reply and llama.cpp's run of the same work alternate, each
# run timed with its peak RSS; then the helper's exchange once more, part by part.
# KORVANE_BENCH_ALL=1 runs every model and command instead of the main ones.
cases=("qwen3-0.6b-q4_k_m classify" "qwen3-0.6b-q4_k_m interpret" "llama3.2-1b-q4_k_m classify")
if [[ -n ${KORVANE_BENCH_ALL:-} ]]; then
  cases=()
  for model in qwen3-0.6b-q4_k_m qwen3-0.6b-q8_0 llama3.2-1b-q4_k_m llama3.2-1b-q8_0; do
    cases+=("$model classify" "$model interpret")
  done
fi
results="$work/results.jsonl"
: >"$results"
for case in "${cases[@]}"; do
  read -r model command <<<"$case"
  file="$models/$model.gguf"
  ln -sf "$file" "$share/model.gguf"
  dump="$work/$model-$command"
  mkdir -p "$dump"
  "$build/model_timing" "$file" "$command" "$work/$command.json" --dump "$dump"
  render_prompt "${model%-q*}" "$dump"
  budget=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["max_tokens"])' "$work/$command.json")
  # The prompt's length in tokens as llama.cpp reads the rendered text (its context is
  # sized like the helper's: prompt and budget).
  prompt_tokens=$("$prebuilt_dir/bin/llama-completion" -m "$file" -f "$dump/prompt.txt" -n 0 --no-warmup -no-cnv \
    -c 8192 -t 1 --verbose-prompt 2>&1 </dev/null | sed -n 's/.*number of tokens in prompt = \([0-9]*\).*/\1/p')
  completion=("$prebuilt_dir/bin/llama-completion" -m "$file" -f "$dump/prompt.txt" --grammar-file "$dump/grammar.gbnf"
    -n "$budget" --temp 0 -no-cnv --no-warmup -t "$llama_threads" -tb "$llama_threads" -c $((${prompt_tokens:-4096} + budget))
    -b 512 -ub 512)
  : >"$dump/runs"
  for run in 1 2; do
    bench /usr/bin/time -a -o "$dump/runs" -f "helper %e %M" "$helper" "$command" <"$work/$command.json" >/dev/null
    bench /usr/bin/time -a -o "$dump/runs" -f "llama %e %M" "${completion[@]}" >/dev/null 2>"$dump/completion.log" </dev/null
  done
  timing=$(bench "$build/model_timing" "$file" "$command" "$work/$command.json" "$threads")
  python3 - "$model" "$command" "$(stat -c %s "$file")" "$dump" "$timing" "$prompt_tokens" >>"$results" <<'PY'
import json, re, sys
model, command, size, d, timing = sys.argv[1:6]
log = open(f"{d}/completion.log", errors="replace").read()
def perf(name):
    m = re.search(name + r" time =\s*([\d.]+) ms /\s*(\d+) (?:tokens|runs)", log)
    return (float(m.group(1)) / 1000, int(m.group(2))) if m else (None, None)
runs = {"helper": [], "llama": []}
for line in open(f"{d}/runs"):
    parts = line.split()
    if len(parts) == 3 and parts[0] in runs: runs[parts[0]].append((float(parts[1]), int(parts[2])))
mean = lambda v: sum(x[0] for x in v) / len(v)
row = {"model": model, "command": command, "file_bytes": int(size),
       "rss_kb": max(x[1] for x in runs["helper"]), "llama_rss_kb": max(x[1] for x in runs["llama"]),
       "helper": json.loads(timing), "helper_s": mean(runs["helper"]), "llama_s": mean(runs["llama"]),
       "helper_runs": [x[0] for x in runs["helper"]], "llama_runs": [x[0] for x in runs["llama"]],
       "llama_prompt": perf("prompt eval"), "llama_eval": perf(r"common_perf_print:\s+eval"),
       "llama_sampling": perf("samplers"), "llama_prompt_tokens": int(sys.argv[6] or 0)}
print(json.dumps(row))
PY
done
cp "$results" "${KORVANE_BENCH_RESULTS:-/dev/null}" 2>/dev/null || true

python3 - "$results" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
print(f"{'model':<20}{'command':<10}{'prompt':>7}{'pp tok/s':>9}{'gen':>5}{'tg tok/s':>9}{'TTFT s':>7}"
      f"{'grammar ms/tok':>15}{'share':>7}{'refused':>8}{'RSS/file':>9}{'helper s':>9}{'llama s':>8}{'ratio':>7}")
for r in rows:
    t = r["helper"]
    gen = max(t["generated_tokens"], 1)
    ttft = t["module_s"] + t["load_s"] + t["prompt_s"] + t["generate_s"] / gen
    print(f"{r['model']:<20}{r['command']:<10}{t['prompt_tokens']:>7}{t['prompt_tokens']/t['prompt_s']:>9.1f}"
          f"{t['generated_tokens']:>5}{t['generated_tokens']/t['generate_s']:>9.2f}{ttft:>7.2f}"
          f"{t['grammar_s']/gen*1000:>15.2f}{t['grammar_s']/t['generate_s']*100:>6.1f}%{t['refused_picks']:>8}"
          f"{r['rss_kb']*1024/r['file_bytes']:>9.2f}{r['helper_s']:>9.2f}{r['llama_s']:>8.2f}"
          f"{r['helper_s']/r['llama_s']:>7.3f}")
t_child = lambda r: r["helper"]["process_s"]
print("llama-completion on the same work (its own counters):")
for r in rows:
    (ps, pn), (es, en), (ss, sn) = r["llama_prompt"], r["llama_eval"], r["llama_sampling"]
    print(f"  child process of the exchange: {t_child(r):.3f} s, {t_child(r)/r['helper_s']*100:.2f} % of the helper's time")
    print(f"  runs: helper {r['helper_runs']} s, llama-completion {r['llama_runs']} s, "
          f"peak RSS {r['rss_kb']//1024} MiB against {r['llama_rss_kb']//1024} MiB")
    if ps is None: print(f"  {r['model']:<20}{r['command']:<10} no timings"); continue
    print(f"  {r['model']:<20}{r['command']:<10} prompt {pn} tokens {pn/ps:.1f} tok/s, generation {en} tokens "
          f"{(en/es if es else 0):.2f} tok/s" + (f", sampling with grammar {ss/max(sn,1)*1000:.2f} ms/token" if ss else ""))
print("goals: helper end to end <= 1.05 x llama.cpp; grammar <= 10 % of generation time; child process <= 2 %")
PY

echo "== raw throughput, llama-bench (prompt 512 tokens, 64 generated): a source build for AVX2"
echo "   and the release's prebuilt libraries the helper ships (the CPU variant ggml's loader picks)"
for model in qwen3-0.6b-q4_k_m qwen3-0.6b-q8_0 llama3.2-1b-q4_k_m llama3.2-1b-q8_0; do
  for way in source prebuilt; do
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
printf 'set-up of the source build (s): %s\n' "$(tr '\n' ' ' <"$cache/source-setup-times")"
printf 'set-up of the prebuilt libraries (s): %s\n' "$(cat "$prebuilt_dir/setup-times")"

echo "== choosing a token under the grammar, replayed (per answer token)"
printf '%s' '{"label":"invoice","evidence":"Invoice number 4471 was issued on 3 March 2025","confident":true}' \
  >"$work/classify-answer.txt"
printf '%s' '{"groups":[{"name":"Invoices","destination":"Invoices","kind":"content","category_description":"invoices and bills"},{"name":"Contracts","destination":"Contracts","kind":"content","category_description":"signed agreements"},{"name":"Pictures","destination":"Pictures","kind":"file_type","file_types":["jpg","jpeg","png","heic"]}],"supported":true,"ambiguous":false}' \
  >"$work/interpret-answer.txt"
for model in qwen3-0.6b-q4_k_m llama3.2-1b-q4_k_m; do
  for command in classify interpret; do
    mkdir -p "$work/$model-$command"
    "$build/model_timing" "$models/$model.gguf" "$command" "$work/$command.json" --dump "$work/$model-$command"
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
