#!/usr/bin/env python3
"""Fails when a file of engine/src includes a module that lies above its own.

The module order is read from engine/CMakeLists.txt (VARLOX_ENGINE_MODULES),
so the build and this check cannot disagree. A file's module is its folder
under engine/src, with no exception. Each `#include "mod/..."` of a known
module must name the file's own module or one to its left.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "engine" / "src"


def cmake_list(text, name):
    m = re.search(r"set\(" + name + r"\s+([^)]*)\)", text)
    if not m:
        sys.exit(f"check_includes: {name} not found in engine/CMakeLists.txt")
    return [w for line in m.group(1).splitlines() for w in line.split("#")[0].split()]


def main():
    text = (ROOT / "engine" / "CMakeLists.txt").read_text()
    order = cmake_list(text, "VARLOX_ENGINE_MODULES")
    rank = {m: i for i, m in enumerate(order)}
    bad = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(SRC).as_posix()
        folder = rel.split("/")[0]
        if folder not in rank:
            bad.append(f"{rel}: folder {folder} is not a module of VARLOX_ENGINE_MODULES")
            continue
        own = folder
        for n, line in enumerate(path.read_text().splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"/]+)/', line)
            if m and m.group(1) in rank and rank[m.group(1)] > rank[own]:
                bad.append(f"{rel}:{n}: {own} includes {m.group(1)}, which lies above it")
    for b in bad:
        print(b)
    if bad:
        print("module order (lowest first): " + " ".join(order))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
