#!/usr/bin/env python3
"""Checks each JSON object on the standard input (one a line) against the
schema of orvanta-collect's account (cli/account.schema.json, the subset of
JSON Schema it uses), and that its counts agree with its lists. Prints what
is wrong and exits 1; exits 0 when every object holds."""

import json
import sys


def resolve(schema, root):
    while "$ref" in schema:
        node = root
        for part in schema["$ref"].lstrip("#/").split("/"):
            node = node[part]
        schema = node
    return schema


def type_ok(value, name):
    return {
        "object": isinstance(value, dict),
        "array": isinstance(value, list),
        "string": isinstance(value, str),
        "boolean": isinstance(value, bool),
        "integer": isinstance(value, int) and not isinstance(value, bool),
        "number": isinstance(value, (int, float)) and not isinstance(value, bool),
        "null": value is None,
    }[name]


def check(value, schema, root, where, problems):
    schema = resolve(schema, root)
    if "const" in schema and value != schema["const"]:
        problems.append(f"{where}: {value!r} is not {schema['const']!r}")
    if "enum" in schema and value not in schema["enum"]:
        problems.append(f"{where}: {value!r} is not one of {schema['enum']!r}")
    if "type" in schema:
        types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(type_ok(value, t) for t in types):
            problems.append(f"{where}: {value!r} is not of type {schema['type']}")
            return
    if "minimum" in schema and value < schema["minimum"]:
        problems.append(f"{where}: {value} is below {schema['minimum']}")
    if isinstance(value, dict):
        properties = schema.get("properties", {})
        for key in schema.get("required", []):
            if key not in value:
                problems.append(f"{where}: no {key}")
        for key, item in value.items():
            if key in properties:
                check(item, properties[key], root, f"{where}.{key}", problems)
            elif schema.get("additionalProperties") is False:
                problems.append(f"{where}: {key} is not in the schema")
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            check(item, schema["items"], root, f"{where}[{i}]", problems)


def counts_agree(account, problems):
    lists = {"copied": "copies", "alreadyThere": "alreadyThere", "passedOver": "passedOver",
             "namesNotFound": "namesNotFound", "unusableNames": "unusableNames", "notCopied": "notCopied",
             "notSearched": "notSearched", "leftovers": "leftovers"}
    for count, items in lists.items():
        if account["counts"][count] != len(account[items]):
            problems.append(f"counts.{count} is {account['counts'][count]}, {items} holds {len(account[items])}")
    for hit in account["passedOver"]:
        if hit["heldBefore"] != (hit["copiedFrom"] is None):
            problems.append(f"passedOver {hit['from']}: heldBefore and copiedFrom disagree")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    problems = []
    lines = sys.stdin.read().splitlines()
    if not lines:
        problems.append("no account on the standard input")
    for line in lines:
        account = json.loads(line)
        check(account, schema, schema, "account", problems)
        if not problems:
            counts_agree(account, problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
