#!/usr/bin/env python3
"""Compares what two builds answer, for a change that should alter no reply.

Usage: compare_builds.py REFERENCE_BUILD NEW_BUILD [SAMPLES_FOLDER]

Both builds are build folders in which scripts/test has run. Two checks:

1. The reply logs of their test runs, as multisets of (command, request, status, reply).
   Temporary folders, device and inode numbers and "seconds" are normalised. A record
   that differs is printed beside its counterpart with the members that differ; profiles
   made by lcms2 at test time carry their save time, and the model tests' verdict cache
   depends on timing, so such records are expected to differ there and only there.
2. Every image the fixture generators make, every JPEG and HEIC of SAMPLES_FOLDER (when
   given and present) and every JPEG the reference wrote from them are probed (to "png",
   "jpg" and "jpeg"), converted (JPEG to PNG, HEIC to JPEG) and inspected with both
   helpers: replies must be equal after normalising identities and folders, and outputs
   equal byte for byte.

Exit status 0 when nothing differs.
"""
import collections
import filecmp
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

LIMITS = {"max_input_bytes": 536870912, "max_output_bytes": 1073741824, "max_pixels": 100000000,
          "max_memory_mb": 16384}
REQUEST_ID = "6f9619ff-8b86-d011-b42d-00c04fc964ff"
PROFILES = {"png": "jpeg-to-png/oriented-rgb/v1", "jpg": "heic-to-jpeg/oriented-opaque-quality90/v1"}
VARYING = {"device", "inode", "seconds"}


def normalised(value, roots=()):
    if isinstance(value, dict):
        return {k: "<n>" if k in VARYING else normalised(v, roots) for k, v in value.items()}
    if isinstance(value, list):
        return [normalised(v, roots) for v in value]
    if isinstance(value, str):
        for root in roots:
            value = value.replace(str(root), "<root>")
        return re.sub(r'/tmp/[^/"\\]+', "/tmp/<dir>", value)
    return value


def normalised_text(text, roots=()):
    try:
        return json.dumps(normalised(json.loads(text), roots), sort_keys=True)
    except ValueError:
        return normalised(text, roots)


def reply_log(build):
    records = collections.Counter()
    for log in sorted((build / "reply-log").glob("*.jsonl")):
        for line in log.read_text().splitlines():
            r = json.loads(line)
            roots = [build.parent]
            records[(json.dumps(normalised(r.get("arguments", []), roots)), normalised_text(r.get("in", ""), roots),
                     str(r.get("status")), normalised_text(r.get("out", ""), roots))] += 1
    return records


def leaves(value, prefix=""):
    if isinstance(value, dict):
        for k, v in value.items():
            yield from leaves(v, prefix + "." + k)
    else:
        yield prefix, value


def compare_reply_logs(reference, new):
    a, b = reply_log(reference), reply_log(new)
    only_a, only_b = a - b, b - a
    print(f"reply logs: {sum(a.values())} and {sum(b.values())} records, "
          f"{sum(only_a.values())} of the reference's without an equal (the first 30 below)")
    counterparts = collections.defaultdict(list)
    for record in only_b:
        counterparts[record[:2]].append(record)
    for record in list(only_a)[:30]:
        print("  differs:", record[0], record[1][:160])
        for other in counterparts.get(record[:2], [])[:1]:
            try:
                x, y = dict(leaves(json.loads(record[3]))), dict(leaves(json.loads(other[3])))
                print("    ", [(k, x.get(k), y.get(k)) for k in sorted(set(x) | set(y)) if x.get(k) != y.get(k)])
            except ValueError:
                print("    ", record[2:], other[2:])
    return not only_a and not only_b


def identity(path):
    status = os.stat(path)
    return {"device": status.st_dev, "inode": status.st_ino}


def run(helper, word, request):
    done = subprocess.run([str(helper), word], input=json.dumps(request).encode(), capture_output=True, timeout=600)
    return done.returncode, done.stdout.decode(errors="replace")


def answers(helper, source, to, root, out_dir):
    """The probe, conversion and inspection replies, and the output written (or None)."""
    out_dir.mkdir(parents=True, exist_ok=True)
    out = out_dir / (source.stem + "." + to)
    envelope = {"protocol_version": 1, "request_id": REQUEST_ID, "profile": PROFILES[to]}
    replies = [run(helper, "probe_images", {**envelope, "limits": LIMITS,
                                            "items": [{"path": str(source), "to": t} for t in ("png", "jpg", "jpeg")]}),
               run(helper, "convert_image", {**envelope, "input_path": str(source), "output_path": str(out),
                                             "expected_input_identity": identity(source),
                                             "expected_output_parent_identity": identity(out_dir), "limits": LIMITS})]
    if out.exists():
        replies.append(run(helper, "inspect_image", {
            **envelope, "source_path": str(source), "output_path": str(out),
            "expected_source_sha256": hashlib.sha256(source.read_bytes()).hexdigest(),
            "expected_output_sha256": hashlib.sha256(out.read_bytes()).hexdigest(),
            "expected_source_identity": identity(source), "expected_output_identity": identity(out), "limits": LIMITS}))
    return [(status, normalised_text(text, [root])) for status, text in replies], out if out.exists() else None


def make_inputs(build, folder, samples):
    """Generated fixtures and samples, by folder; JPEGs convert to PNG, HEICs to JPEG."""
    run_quietly = lambda *args: subprocess.run([str(a) for a in args], check=True, capture_output=True)
    run_quietly(build / "make_heic_fixtures", folder / "heic")
    (folder / "jpeg").mkdir()
    run_quietly(build / "make_probe_corpus", folder / "jpeg", 8)
    for orientation in range(1, 9):
        run_quietly(build / "make_photo", folder / "jpeg" / f"p3_{orientation}.jpg", 97 + 13 * orientation,
                    61 + 7 * orientation, orientation, 70 + orientation, "p3", 3)
    run_quietly(build / "make_photo", folder / "jpeg" / "large.jpg", 4000, 3000, 6, 300, "p3", 2)
    run_quietly(build / "make_photo", folder / "jpeg" / "profile.jpg", 640, 480, 6, 300, 3144)
    run_quietly(build / "make_photo", folder / "jpeg" / "untagged.jpg", 200, 100, 1, 96, 0)
    run_quietly(build / "make_photo", folder / "jpeg" / "pixel.jpg", 1, 1, 1, 72, "p3")
    fixtures = build / "fixtures" / "extract"
    (folder / "extract").mkdir()
    for f in sorted(fixtures.glob("*.jpg")) + sorted(fixtures.glob("*.heic")):
        shutil.copy(f, folder / "extract")
    if samples and samples.is_dir():
        (folder / "samples").mkdir()
        for f in sorted(samples.iterdir()):
            if f.suffix.lower() in (".jpg", ".heic", ".heif"):
                shutil.copy(f, folder / "samples")


def compare_conversions(reference, new, samples):
    helpers = {"reference": reference / "korvane-content-helper", "new": new / "korvane-content-helper"}
    with tempfile.TemporaryDirectory(prefix="korvane-compare-") as scratch:
        scratch = pathlib.Path(scratch)
        inputs = scratch / "in"
        make_inputs(new, inputs, samples)
        alike = differ = written = 0

        def compare(files, round_name):
            nonlocal alike, differ, written
            for source in files:
                to = "png" if source.suffix.lower() == ".jpg" else "jpg"
                where = pathlib.Path(round_name) / source.parent.name
                results = {name: answers(helper, source, to, scratch / name, scratch / name / where)
                           for name, helper in helpers.items()}
                (ref_replies, ref_out), (new_replies, new_out) = results["reference"], results["new"]
                same = ref_replies == new_replies and (ref_out is None) == (new_out is None) and (
                    ref_out is None or filecmp.cmp(ref_out, new_out, shallow=False))
                written += ref_out is not None
                if same:
                    alike += 1
                else:
                    differ += 1
                    print("  differs:", source.relative_to(scratch), ref_replies, new_replies)

        compare(sorted(p for p in inputs.rglob("*") if p.suffix.lower() in (".jpg", ".heic", ".heif")), "first")
        # The reference's JPEGs, converted again to PNG.
        compare(sorted((scratch / "reference" / "first").rglob("*.jpg")), "second")
        print(f"conversions: {alike + differ} inputs, {differ} answered differently; "
              f"{written} outputs compared byte for byte")
        return differ == 0


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    reference, new = pathlib.Path(argv[1]).resolve(), pathlib.Path(argv[2]).resolve()
    samples = pathlib.Path(argv[3]) if len(argv) == 4 else None
    logs_equal = compare_reply_logs(reference, new)
    conversions_equal = compare_conversions(reference, new, samples)
    return 0 if logs_equal and conversions_equal else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
