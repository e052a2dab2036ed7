#!/usr/bin/env python3
"""Scene generator and expected answer for the Waltz-style benchmark.

A scene of N regions: each region is one box drawn in general position (a
parallelepiped seen from a corner: a central fork, three arrows around it
and three L junctions between them, nine lines), placed left to right so
that no two regions share a point or overlap. Points are integers
x * 1000 + y (0 <= y < 1000), so the largest point of the open junctions is
always the rightmost (then topmost) corner of the rightmost unlabelled box:
a corner of its outline, where the labelling can start.

Each line carries the direction of p1 -> p2 in hundredths of a degree
(0..35999) and that of p2 -> p1; the rules classify junctions from them.

The expected labelling comes from the geometry itself, not from the rules:
walking an outline edge with the box on the right is ">", with it on the
left "<"; the three inner edges are convex, "+" both ways.

    python3 bench/waltz/scene.py 12      # print the scene's size
"""
from __future__ import annotations

import math
import random
import sys

TURN = 36000        # a full turn in direction units
REGION_WIDTH = 300  # x distance between the centres of neighbouring boxes


def point(x: int, y: int) -> int:
    return x * 1000 + y


def direction(dx: int, dy: int) -> int:
    return round(math.degrees(math.atan2(dy, dx)) * 100) % TURN


def box(rng: random.Random, cx: int, cy: int):
    """One box: the fork at (cx, cy) and edge vectors u, v, w counter-clockwise,
    each gap between them under half a turn. Returns (points, lines, labels)
    with points as (x, y), lines as (a, b) index pairs and labels for both
    directions of every line."""
    while True:
        start = rng.uniform(0, 360)
        gaps = [rng.uniform(80, 150) for _ in range(2)]
        gaps.append(360 - sum(gaps))
        if not 80 <= gaps[2] <= 150:
            continue
        angles, a = [], start
        for g in gaps:
            angles.append(a)
            a += g
        vecs = []
        for ang in angles:
            r = rng.uniform(30, 55)
            vecs.append((round(r * math.cos(math.radians(ang))),
                         round(r * math.sin(math.radians(ang)))))
        # Rounding keeps the gaps well inside (0, 180): the margins above are wide.
        u, v, w = vecs
        break
    add = lambda p, q: (p[0] + q[0], p[1] + q[1])
    c = (cx, cy)
    # Outline counter-clockwise: u, u+v, v, v+w, w, w+u (around the fork).
    outline = [add(c, u), add(c, add(u, v)), add(c, v), add(c, add(v, w)),
               add(c, w), add(c, add(w, u))]
    pts = [c] + outline
    lines, labels = [], {}
    for i in range(6):
        a, b = 1 + i, 1 + (i + 1) % 6
        lines.append((a, b))
        # Counter-clockwise around a convex outline the box is on the left.
        labels[(a, b)], labels[(b, a)] = "<", ">"
    for k in (1, 3, 5):  # the corners u, v, w
        lines.append((0, k))
        labels[(0, k)] = labels[(k, 0)] = "+"
    return pts, lines, labels


def generate(regions: int, seed: int = 1) -> dict:
    """Lines of the scene and the expected answer.

    lines: list of (p1, p2, dir, rdir); labels: {(p1, p2): label} for both
    directions of every line; types: {point: junction type}; starts: the
    largest point of each region, where its labelling starts."""
    rng = random.Random(seed)
    lines, labels, types, starts = [], {}, {}, set()
    for k in range(regions):
        pts, ls, lab = box(rng, 200 + k * REGION_WIDTH, rng.randrange(300, 700))
        ids = [point(x, y) for x, y in pts]
        assert len(set(ids)) == len(ids)
        for a, b in ls:
            (xa, ya), (xb, yb) = pts[a], pts[b]
            d = direction(xb - xa, yb - ya)
            lines.append((ids[a], ids[b], d, (d + TURN // 2) % TURN))
        for (a, b), l in lab.items():
            labels[(ids[a], ids[b])] = l
        types[ids[0]] = "fork"
        for k2 in (1, 3, 5):
            types[ids[k2]] = "arrow"
        for k2 in (2, 4, 6):
            types[ids[k2]] = "L"
        starts.add(max(ids))
    # The lines come in no particular order, as a drawing's would: in point
    # order, the facts would sit in the engines' memories sorted by the very
    # field the outline search compares, and its cost would hang on which
    # end of a memory an engine starts from.
    rng.shuffle(lines)
    return {"lines": lines, "labels": labels, "types": types, "starts": starts}


SCHEMAS = {
    "Stage": {"name": "String"},
    "Counter": {"n": "i64"},
    "Line": {"p1": "i64", "p2": "i64", "dir": "i64", "rdir": "i64"},
    "Edge": {"p1": "i64", "p2": "i64", "dir": "i64", "joined": "bool",
             "label": "String", "sent": "bool", "plotted": "bool"},
    "Junction": {"basePoint": "i64", "type": "String", "p1": "i64", "p2": "i64",
                 "p3": "i64", "done": "bool", "rank": "i64", "start": "bool"},
}


def varlox_facts(lines: list[tuple[int, int, int, int]]) -> dict:
    """The starting facts as varlox tables (the CLIPS run asserts the same)."""
    return {"Stage": {"name": ["duplicate"]}, "Counter": {"n": [0]},
            "Line": {k: [l[i] for l in lines] for i, k in enumerate(SCHEMAS["Line"])}}


def check(regions: int, seed: int, fired, edges, junctions) -> list[str]:
    """Faults of an engine's answer against the geometry's (empty: right).
    edges: ((p1, p2), label) pairs; junctions: (point, type, rank, start)
    where start tells the junction the region's labelling started from."""
    want = generate(regions, seed)
    errors = []
    if fired != expected_firings(regions):
        errors.append(f"fired {fired}, expected {expected_firings(regions)}")
    labels = {tuple(k): v for k, v in edges}
    if labels != want["labels"]:
        bad = [k for k in want["labels"] if labels.get(k) != want["labels"][k]]
        errors.append(f"{len(bad)} of {len(want['labels'])} edges labelled wrong "
                      f"or missing ({len(labels)} edges), e.g. {bad[:3]}")
    got_j = {p: (t, r, bool(st)) for p, t, r, st in junctions}
    want_j = {p: (t, r, p in want["starts"])
              for r, (p, t) in enumerate(sorted(want["types"].items()))}
    if got_j != want_j:
        bad = [p for p in want_j if got_j.get(p) != want_j[p]]
        errors.append(f"{len(bad)} of {len(want_j)} junctions of the wrong type, "
                      f"rank or start ({len(got_j)} junctions), e.g. {bad[:3]}")
    return errors


def expected_firings(regions: int) -> int:
    """Firings of the program on a scene of boxes, whatever the agenda order:
    one per line (splitLine), one per junction found, per region one
    boundary start, six junction labellings, one matchEdge per half-edge (18)
    and one stage step, one plotEdge per half-edge, one reportJunction per
    junction, and the three stage steps doneDuplicating, doneDetecting and
    donePlotting."""
    lines, junctions = 9 * regions, 7 * regions
    return (lines + junctions + regions * (1 + 6 + 18 + 1)
            + 2 * lines + junctions + 3)


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    g = generate(n)
    print(f"{n} regions: {len(g['lines'])} lines, {len(g['labels'])} edges, "
          f"{len(g['types'])} junctions, {expected_firings(n)} firings expected")
