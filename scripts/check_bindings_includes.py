#!/usr/bin/env python3
"""Fails when an include of the binding layer points upward.

Each folder of bindings/src is one library (bindings/CMakeLists.txt) and may
include only its own headers and those of the libraries it links, directly or
through another layer. The link order is written out once below, mirroring
the CMake targets; the check takes its closure, refuses a cycle in it, and
then reads every `#include "dir/..."` of bindings/src and bindings/tests.
A new folder must be placed in the order before its includes are accepted.

    python3 scripts/check_bindings_includes.py [ROOT]

Engine headers count as a lower layer: a folder reaches engine/src/store if it
links the store. A folder that links the engine reaches it only through its
surface, engine/engine.h (with the store's headers, whose values and facts the
surface passes): never the header of a component behind it, so that the
engine's parts can change without the bindings following them.
Only py/py.h includes Python.h, so the limited API level is set in one place.
"""
import pathlib
import re
import sys

# folder: the bindings folders it links directly.
LINKS = {
    "arrow": [],
    "expr": ["arrow"],
    "derive": ["arrow"],
    "py": [],
    "table": ["py", "arrow"],
    "expr_py": ["table", "expr"],
    "derive_py": ["table", "derive"],
    "session": ["table"],
    "module": ["session", "expr_py", "derive_py"],
}
# folder: what of engine/src it links directly ("store", or "engine": the
# store and the engine's surface).
ENGINE_LINKS = {"expr": "store", "derive": "store", "py": "store", "session": "engine"}
# The engine's headers a folder that links the engine may include, besides
# the store's.
ENGINE_SURFACE = {"engine/engine.h"}
# Headers generated into the build tree, by the folder that includes them.
GENERATED = {"module": {"commit_stamp.h"}}
# The C++ tests of bindings/tests run without Python (varlox_bindings_core).
TESTS_LINK = ["expr", "derive"]

INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^">]+)[">]', re.M)


def closure(links):
    """Every folder each folder reaches; raises ValueError on a cycle."""
    done, active = {}, []

    def visit(d):
        if d in done:
            return done[d]
        if d in active:
            raise ValueError("link cycle: " + " -> ".join(active[active.index(d):] + [d]))
        if d not in links:
            raise ValueError(f"link to unknown folder {d}")
        active.append(d)
        below = set()
        for dep in links[d]:
            below |= {dep} | visit(dep)
        active.pop()
        done[d] = below
        return below

    for d in links:
        visit(d)
    return done


def engine_reach(folder, below):
    """The engine headers a folder may include: a predicate on the path."""
    reach = {ENGINE_LINKS[d] for d in below | {folder} if d in ENGINE_LINKS}
    surface = "engine" in reach
    return lambda path: path.startswith("store/") and bool(reach) or (surface and path in ENGINE_SURFACE)


def check(root):
    src = root / "bindings" / "src"
    engine_dirs = {p.name for p in (root / "engine" / "src").iterdir() if p.is_dir()}
    below = closure(LINKS)
    errors = []
    for d in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if d not in LINKS:
            errors.append(f"bindings/src/{d}: folder not placed in the layer order of {pathlib.Path(__file__).name}")
    files = [(f, f.parent.name) for f in sorted(src.glob("*/*")) if f.parent.name in LINKS]
    files += [(f, None) for f in sorted((root / "bindings" / "tests").glob("*.[ch]*"))]
    for f, folder in files:
        if folder is None:
            allowed = set(TESTS_LINK).union(*(below[t] for t in TESTS_LINK))
            engine = engine_reach("", allowed)
        else:
            allowed = below[folder] | {folder}
            engine = engine_reach(folder, below[folder])
        rel = f.relative_to(root)
        text = f.read_text(encoding="utf-8")
        for m in INCLUDE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            bracket, path = m.groups()
            if bracket == "<":
                if path == "Python.h" and rel.as_posix() != "bindings/src/py/py.h":
                    errors.append(f"{rel}:{line}: Python.h is included by py/py.h only")
                continue
            top = path.split("/", 1)[0] if "/" in path else None
            if top is None:
                if path not in GENERATED.get(folder, ()):
                    errors.append(f"{rel}:{line}: include of {path} names no folder")
            elif top in LINKS:
                if top not in allowed:
                    errors.append(f"{rel}:{line}: {folder or 'bindings/tests'} may not include {path} "
                                  f"(it links {', '.join(sorted(allowed - {folder})) or 'no other bindings folder'})")
            elif top in engine_dirs:
                if not engine(path):
                    how = ("the engine is reached through " + ", ".join(sorted(ENGINE_SURFACE))
                           if engine("engine/engine.h") else "it links the store only")
                    errors.append(f"{rel}:{line}: {folder or 'bindings/tests'} may not include engine header {path}"
                                  f" ({how})")
            else:
                errors.append(f"{rel}:{line}: include of {path} from no known folder")
    return errors


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    try:
        errors = check(root)
    except ValueError as e:
        errors = [str(e)]
    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
