#!/usr/bin/env python3
"""Write a generated Miss Manners data file (gen.py's JSON) as CLIPS facts.

The result is read by CLIPS with (load-facts "FILE") after manners.clp is
loaded: one deftemplate fact per row, text values as symbols.

    python3 bench/manners/clips_facts.py manners64.json -o manners64.fct
"""
from __future__ import annotations

import argparse
import json
import re
import sys

# Types in the order the facts are asserted; the same order as the varlox
# harness passes them.
FACT_TYPES = ("Guest", "LastSeat", "Count", "Context")
_SYMBOL = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def clips_value(v) -> str:
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str) and _SYMBOL.match(v):
        return v
    raise ValueError(f"value {v!r} has no CLIPS symbol form")


def clips_facts(data: dict) -> str:
    """Render the fact tables of `data` as the text of a CLIPS facts file."""
    lines = []
    for tname in FACT_TYPES:
        table = data["facts"][tname]
        cols = list(table)
        nrows = len(table[cols[0]])
        for i in range(nrows):
            slots = " ".join(f"({c} {clips_value(table[c][i])})" for c in cols)
            lines.append(f"({tname} {slots})")
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("data", help="JSON file written by gen.py")
    ap.add_argument("-o", "--out", help="facts file (default: stdout)")
    args = ap.parse_args(argv)
    with open(args.data, encoding="utf-8") as f:
        text = clips_facts(json.load(f))
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
