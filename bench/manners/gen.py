#!/usr/bin/env python3
"""Miss Manners data generator.

Makes the guest list for one benchmark size: N guests named n1..nN, exactly
half of each sex (so an alternating chain of N seats exists), each with two
or three of the hobbies h1..h3 (--hobbies widens the pool), one Guest fact
per (guest, hobby).  The same
seed always gives the same data, so every engine sees the same problem.

The output is one JSON object whose fact tables are columnar (dict of
lists), the form the varlox harness passes straight to `varlox.run`:

    {"n": 16, "seed": 1, "hobbies": 3,
     "facts": {"Guest":    {"name": [...], "sex": [...], "hobby": [...]},
               "LastSeat": {"seat": [16]},
               "Count":    {"c": [1]},
               "Context":  {"state": ["start"]}}}

`clips_facts.py` turns the same file into a CLIPS facts file.

    python3 bench/manners/gen.py 64 -o manners64.json [--seed 1] [--hobbies 3]
"""
from __future__ import annotations

import argparse
import json
import random
import sys

SEXES = ("m", "f")


def generate(n: int, seed: int = 1, hobbies: int = 3) -> dict:
    """Return the data for `n` guests (n even, >= 2) as a JSON-ready dict.

    Each guest has two or three of the hobbies h1..h<hobbies>.  With the
    standard three, any two guests share a hobby, so the search never meets a
    dead end; a larger pool makes dead ends, and so backtracking, possible.
    """
    if not isinstance(n, int) or n < 2 or n % 2:
        raise ValueError(f"guest count must be an even integer >= 2, got {n!r}")
    if not isinstance(hobbies, int) or hobbies < 3:
        raise ValueError(f"hobby pool must be an integer >= 3, got {hobbies!r}")
    pool = [f"h{i + 1}" for i in range(hobbies)]
    rng = random.Random(seed)
    # Balanced sexes: an alternating chain with both ends free needs
    # |#m - #f| <= 1 whichever guest takes the first seat; with an even
    # count that means exactly half each.
    sexes = [SEXES[i % 2] for i in range(n)]
    rng.shuffle(sexes)
    names, sex_col, hobby_col = [], [], []
    for i in range(n):
        k = rng.choice((2, 3))
        for h in sorted(rng.sample(pool, k), key=lambda h: int(h[1:])):
            names.append(f"n{i + 1}")
            sex_col.append(sexes[i])
            hobby_col.append(h)
    return {
        "n": n,
        "seed": seed,
        "hobbies": hobbies,
        "facts": {
            "Guest": {"name": names, "sex": sex_col, "hobby": hobby_col},
            "LastSeat": {"seat": [n]},
            "Count": {"c": [1]},
            "Context": {"state": ["start"]},
        },
    }


def guests_of(data: dict) -> dict[str, tuple[str, frozenset[str]]]:
    """Map guest name -> (sex, hobbies) from the Guest table of `data`."""
    g = data["facts"]["Guest"]
    out: dict[str, tuple[str, set[str]]] = {}
    for name, sex, hobby in zip(g["name"], g["sex"], g["hobby"]):
        prev = out.setdefault(name, (sex, set()))
        if prev[0] != sex:
            raise ValueError(f"guest {name} is listed with two sexes")
        prev[1].add(hobby)
    return {k: (s, frozenset(h)) for k, (s, h) in out.items()}


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("n", type=int, help="number of guests (even)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--hobbies", type=int, default=3,
                    help="size of the hobby pool (default 3)")
    ap.add_argument("-o", "--out", help="output JSON file (default: stdout)")
    args = ap.parse_args(argv)
    try:
        data = generate(args.n, args.seed, args.hobbies)
    except ValueError as e:
        ap.error(str(e))
    text = json.dumps(data, indent=None, separators=(",", ":")) + "\n"
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
