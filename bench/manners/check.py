#!/usr/bin/env python3
"""Check a Miss Manners seating.

A seating is valid when seats 1..N are each taken once, every guest sits
exactly once, and each pair of neighbours (seat i, seat i+1) is of opposite
sex and shares at least one hobby.  As in the classic program, the table is
closed by the guest count alone: the pair (seat N, seat 1) is not required to
match; pass wrap=True (--wrap) to require it too.

Seatings come from either engine's output:
  * CLIPS: the "SEAT <n> <name>" lines that manners.clp's printResults prints;
  * varlox: the rows of the Seated table, {"seat": [...], "name": [...]} or a
    list of {"seat", "name"} dicts.

    python3 bench/manners/check.py manners16.json clips-output.txt
    python3 bench/manners/check.py manners16.json seated.json --wrap
"""
from __future__ import annotations

import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen import guests_of  # noqa: E402

_SEAT_LINE = re.compile(r"^SEAT (-?\d+) (\S+)\s*$")


def parse_clips_output(text: str) -> list[tuple[int, str]]:
    """The (seat, name) pairs printed by manners.clp, in printing order."""
    out = []
    for line in text.splitlines():
        m = _SEAT_LINE.match(line)
        if m:
            out.append((int(m.group(1)), m.group(2)))
    return out


def seating_from_rows(rows) -> list[tuple[int, str]]:
    """(seat, name) pairs from a columnar dict or a list of row dicts."""
    if isinstance(rows, dict):
        return list(zip(rows["seat"], rows["name"]))
    return [(r["seat"], r["name"]) for r in rows]


def check_seating(guests: dict[str, tuple[str, frozenset[str]]],
                  seating: list[tuple[int, str]],
                  wrap: bool = False) -> list[str]:
    """Return the list of faults of `seating` (empty when it is valid).

    guests: name -> (sex, hobbies), as gen.guests_of returns it.
    """
    errors: list[str] = []
    n = len(guests)
    by_seat: dict[int, str] = {}
    seen: dict[str, int] = {}
    for seat, name in seating:
        if not isinstance(seat, int) or isinstance(seat, bool) or not 1 <= seat <= n:
            errors.append(f"seat {seat!r} of {name} is outside 1..{n}")
            continue
        if name not in guests:
            errors.append(f"seat {seat}: unknown guest {name}")
            continue
        if seat in by_seat:
            errors.append(f"seat {seat} taken twice ({by_seat[seat]}, {name})")
            continue
        if name in seen:
            errors.append(f"guest {name} seated twice (seats {seen[name]}, {seat})")
            continue
        by_seat[seat] = name
        seen[name] = seat
    for seat in range(1, n + 1):
        if seat not in by_seat:
            errors.append(f"seat {seat} is empty")
    for name in guests:
        if name not in seen:
            errors.append(f"guest {name} is not seated")
    pairs = [(i, i + 1) for i in range(1, n)]
    if wrap and n > 1:
        pairs.append((n, 1))
    for a, b in pairs:
        if a not in by_seat or b not in by_seat:
            continue
        ga, gb = by_seat[a], by_seat[b]
        (sa, ha), (sb, hb) = guests[ga], guests[gb]
        if sa == sb:
            errors.append(f"seats {a},{b}: {ga} and {gb} are both {sa}")
        if not ha & hb:
            errors.append(f"seats {a},{b}: {ga} and {gb} share no hobby")
    return errors


def load_seating(path: str) -> list[tuple[int, str]]:
    with open(path, encoding="utf-8") as f:
        text = f.read()
    stripped = text.lstrip()
    if stripped.startswith("{") or stripped.startswith("["):
        return seating_from_rows(json.loads(text))
    return parse_clips_output(text)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("data", help="JSON data file written by gen.py")
    ap.add_argument("seating", help="CLIPS output or JSON Seated rows")
    ap.add_argument("--wrap", action="store_true",
                    help="also require seat N and seat 1 to match")
    args = ap.parse_args(argv)
    with open(args.data, encoding="utf-8") as f:
        guests = guests_of(json.load(f))
    errors = check_seating(guests, load_seating(args.seating), wrap=args.wrap)
    for e in errors:
        print(e)
    print("valid" if not errors else f"INVALID ({len(errors)} faults)")
    return 0 if not errors else 1


if __name__ == "__main__":
    sys.exit(main())
