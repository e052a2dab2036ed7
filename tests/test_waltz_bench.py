"""The Waltz-style benchmark program gives the answer its scene's geometry
gives: every edge's label, every junction's type and rank, the junction
each region's labelling starts from, and the exact firing count. The program leans on `not` with `>`/`<` against a binding over
many facts and on modifies of a type most of its patterns read, so this is
also a check of those paths, lazy and eager alike."""
import importlib.util
import os

import pytest

import varlox

WALTZ = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                     "bench", "waltz")
_spec = importlib.util.spec_from_file_location("waltz_scene", os.path.join(WALTZ, "scene.py"))
scene = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(scene)


@pytest.mark.parametrize("eager", [False, True])
@pytest.mark.parametrize("regions, seed", [(1, 3), (6, 1)])
def test_program_labels_the_scene(regions, seed, eager):
    with open(os.path.join(WALTZ, "waltz.drl"), encoding="utf-8") as f:
        drl = f.read()
    schemas = dict(scene.SCHEMAS)
    events = None
    if eager:
        # An event type no rule reads sends every change through the eager path.
        schemas["Tick"] = {"ts": "i64"}
        events = {"Tick": ("ts", None, None)}
    s = varlox.Session(drl, scene.varlox_facts(scene.generate(regions, seed)["lines"]),
                       schemas=schemas, events=events)
    res = s.fire()
    edges = [((e["p1"], e["p2"]), e["label"]) for e in res.facts["Edge"].to_pylist()]
    junctions = [(j["basePoint"], j["type"], j["rank"], j["start"])
                 for j in res.facts["Junction"].to_pylist()]
    assert scene.check(regions, seed, res.fired, edges, junctions) == []
    assert res.facts["Stage"].to_pylist()[0]["name"] == "done"
    assert res.facts["Line"].to_pylist() == []
