#!/usr/bin/python3
"""Checks every reply the end-to-end suite saw against its command's JSON Schema.

The suite's helper runner appends one record per run to <log>/<pid>.jsonl:
{"arguments": [...], "status": N, "out": "..."}. Status 0 replies are checked against
<command>.reply.schema.json, status 1 lines against usage.reply.schema.json, and status 3
must print nothing. Every reply must also be in the helper's canonical form: one line,
compact, keys sorted, "/" written as "\\/". The schemas themselves are checked against
the draft's meta-schema, each negative case must be rejected by its schema, the
request of every successful image command must be accepted by its request schema, and
every message a reply schema allows must be spelled out in protocol.md.
"""
import argparse
import collections
import json
import pathlib
import re
import sys

from jsonschema import Draft202012Validator

STRICT_REQUESTS = ["image_availability", "convert_image", "inspect_image", "probe_images"]
ENCODE_FAILURE = {"code": "encode", "error": "cannot encode reply", "ok": False}
COMMANDS = ["availability", "extract", "classify", "interpret", "image_availability",
            "convert_image", "inspect_image", "probe_images"]


def load_schemas(directory):
    expected = {f"{c}.reply" for c in COMMANDS} | {f"{c}.request" for c in COMMANDS if c != "availability"}
    expected.add("usage.reply")
    schemas, problems = {}, []
    for path in sorted(directory.glob("*.schema.json")):
        name = path.name[: -len(".schema.json")]
        schema = json.loads(path.read_text(encoding="utf-8"))
        try:
            Draft202012Validator.check_schema(schema)
        except Exception as error:  # SchemaError carries the reason
            problems.append(f"{path.name}: not a valid schema: {error}")
            continue
        schemas[name] = Draft202012Validator(schema)
    for name in sorted(expected - schemas.keys()):
        problems.append(f"{name}.schema.json is missing")
    return schemas, problems


FLOAT_MARK = "\x00float:"


def canonical(out):
    """The reply re-encoded compactly with sorted keys, each number with a fraction kept
    as the helper wrote it (any text that reads back as the same double is fine)."""
    value = json.loads(out, parse_float=lambda text: FLOAT_MARK + text + "\x00")
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    text = re.sub(r'"\\u0000float:([^"\\]*)\\u0000"', r"\1", text)
    return text.replace("/", "\\/") + "\n"


def describe(record):
    return f"{' '.join(record['arguments']) or '(no arguments)'} -> {record['out'][:300]!r}"


def check_reply(record, schemas, problems, seen):
    status, out = record["status"], record["out"]
    if record.get("not_utf8"):
        problems.append(f"not UTF-8: {describe(record)}")
        return
    if status == 3:
        if out:
            problems.append(f"status 3 printed a reply: {describe(record)}")
        return
    if status == 0:
        arguments = record["arguments"]
        if len(arguments) != 1 or arguments[0] not in COMMANDS:
            problems.append(f"status 0 without a command: {describe(record)}")
            return
        name = f"{arguments[0]}.reply"
    elif status == 1:
        name = "usage.reply"
    else:
        problems.append(f"unexpected status {status}: {describe(record)}")
        return
    try:
        reply = json.loads(out)
    except ValueError:
        problems.append(f"not one JSON value: {describe(record)}")
        return
    if reply == ENCODE_FAILURE:
        name = "usage.reply"  # replaces any reply that cannot be encoded, whatever the status
    if out != canonical(out):
        problems.append(f"not in canonical form: {describe(record)}")
    validator = schemas.get(name)
    if validator is None:
        return
    report_errors(validator, reply, name, record, problems)
    seen[name] += 1

    # The image commands refuse any request outside their schema, so one they carried
    # out must be inside it: a schema stricter than the helper shows here.
    command = record["arguments"][0] if record["arguments"] else ""
    if status == 0 and command in STRICT_REQUESTS and reply.get("ok") is True:
        try:
            request = json.loads(record.get("in") or "{}")
        except ValueError:
            problems.append(f"a request that is not JSON succeeded: {describe(record)}")
            return
        name = f"{command}.request"
        if name in schemas:
            report_errors(schemas[name], request, name, record, problems)
            seen[name] += 1


def report_errors(validator, instance, name, record, problems):
    errors = sorted(validator.iter_errors(instance), key=lambda e: list(e.absolute_path))
    for error in errors[:3]:
        where = "/".join(str(p) for p in error.absolute_path) or "(top)"
        problems.append(f"{name} at {where}: {error.message}\n    {describe(record)}")


def literal_start(pattern):
    """The fixed text a message pattern starts with, unescaped: what any message it allows
    begins with."""
    text, i = "", 1 if pattern.startswith("^") else 0
    while i < len(pattern):
        if pattern[i] == "\\":
            text += pattern[i + 1]
            i += 2
        elif pattern[i] in "([{*+?|$.":
            break
        else:
            text += pattern[i]
            i += 1
    return text


def schema_messages(node, in_message=False):
    """Every fixed message, and the fixed start of every message pattern, that a reply
    schema allows under a "message" or "error" key."""
    found = set()
    if isinstance(node, dict):
        if in_message:
            if isinstance(node.get("const"), str):
                found.add(node["const"])
            found.update(v for v in node.get("enum", []) if isinstance(v, str))
            if "pattern" in node:
                found.add(literal_start(node["pattern"]))
        for key, value in node.items():
            if key == "properties":
                for name, sub in value.items():
                    found |= schema_messages(sub, name in ("message", "error"))
            else:
                found |= schema_messages(value, in_message and key in ("anyOf", "oneOf"))
    elif isinstance(node, list):
        for value in node:
            found |= schema_messages(value, in_message)
    return found


def undocumented_messages(schema_directory, protocol):
    """The schemas' messages that the protocol document does not spell out."""
    text = protocol.read_text(encoding="utf-8").replace("\\|", "|")
    problems = []
    for path in sorted(schema_directory.glob("*.reply.schema.json")):
        for message in sorted(schema_messages(json.loads(path.read_text(encoding="utf-8")))):
            if message.strip() and message not in text:
                problems.append(f"{path.name}: message {message!r} is not in {protocol.name}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--schemas", type=pathlib.Path, required=True)
    parser.add_argument("--log", type=pathlib.Path, required=True)
    parser.add_argument("--negative", type=pathlib.Path)
    parser.add_argument("--protocol", type=pathlib.Path, help="protocol.md, which must spell out every message")
    args = parser.parse_args()

    schemas, problems = load_schemas(args.schemas)
    if args.protocol:
        problems += undocumented_messages(args.schemas, args.protocol)

    if args.negative and args.negative.exists():
        for case in json.loads(args.negative.read_text(encoding="utf-8")):
            validator = schemas.get(case["schema"])
            if validator is None:
                problems.append(f"negative case names unknown schema {case['schema']}")
            elif validator.is_valid(case["instance"]):
                problems.append(f"{case['schema']} accepts a bad instance: {case['why']}")

    seen = collections.Counter()
    records = 0
    for path in sorted(args.log.glob("*.jsonl")) if args.log.is_dir() else []:
        for line in path.read_text(encoding="utf-8").splitlines():
            records += 1
            check_reply(json.loads(line), schemas, problems, seen)
    if records == 0:
        problems.append(f"no replies were logged under {args.log}")

    for name, count in sorted(seen.items()):
        print(f"{name}: {count} valid")
    if problems:
        print(f"{len(problems)} problems:", file=sys.stderr)
        for problem in problems:
            print("  " + problem, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
