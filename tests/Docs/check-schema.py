#!/usr/bin/python3
"""Checks JSON files against a JSON Schema (draft 7) with python3-jsonschema.

usage: check-schema.py SCHEMA FILE...

Prints each file that does not meet the schema with the place and the reason
of the failure, and exits with status 1 when there is any; the schema itself
is checked first.
"""
import json
import sys

import jsonschema


def from_absent(error, absent):
    """Whether the error is the schema's "Absent" refusing a value."""
    return error.schema is absent or any(error.schema is form for form in absent["anyOf"])


def main(schema_path, files):
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)
    absent = schema["definitions"]["Absent"]
    failed = 0
    for path in files:
        with open(path, encoding="utf-8") as f:
            instance = json.load(f)
        # Among the alternatives, the one that takes the value as absent is
        # the last to blame.
        error = jsonschema.exceptions.best_match(
            validator.iter_errors(instance),
            key=lambda e: (from_absent(e, absent),) + jsonschema.exceptions.relevance(e))
        if error is None:
            continue
        failed += 1
        place = "/".join(str(part) for part in error.absolute_path) or "(top)"
        print(f"{path}: at {place}: {error.message}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
