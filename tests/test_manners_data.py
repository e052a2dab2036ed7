"""Miss Manners benchmark data: generator, CLIPS facts writer, seating checker.

The last test runs the DRL program through varlox once the module has `run`.
"""
import json
import os
import re
import sys

import pytest

MANNERS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "bench", "manners")
sys.path.insert(0, MANNERS)

import check  # noqa: E402
import clips_facts  # noqa: E402
import gen  # noqa: E402


@pytest.mark.parametrize("n", [2, 16, 128])
def test_generator_shape(n):
    data = gen.generate(n, seed=7)
    facts = data["facts"]
    g = facts["Guest"]
    assert len(g["name"]) == len(g["sex"]) == len(g["hobby"])
    guests = gen.guests_of(data)
    assert sorted(guests) == sorted(f"n{i}" for i in range(1, n + 1))
    sexes = [s for s, _ in guests.values()]
    assert sexes.count("m") == sexes.count("f") == n // 2
    for sex, hobbies in guests.values():
        assert 2 <= len(hobbies) <= 3 and hobbies <= {"h1", "h2", "h3"}
    # one row per (guest, hobby): no repeated pair
    assert len(set(zip(g["name"], g["hobby"]))) == len(g["name"])
    assert facts["LastSeat"] == {"seat": [n]}
    assert facts["Count"] == {"c": [1]}
    assert facts["Context"] == {"state": ["start"]}


def test_generator_is_seeded():
    assert gen.generate(32, seed=3) == gen.generate(32, seed=3)
    assert gen.generate(32, seed=3) != gen.generate(32, seed=4)
    wide = gen.guests_of(gen.generate(64, seed=1, hobbies=6))
    assert {h for _, hs in wide.values() for h in hs} <= {f"h{i}" for i in range(1, 7)}


@pytest.mark.parametrize("n, hobbies", [(0, 3), (3, 3), (15, 3), (16, 2)])
def test_generator_refuses(n, hobbies):
    with pytest.raises(ValueError):
        gen.generate(n, hobbies=hobbies)


# a 4-guest table: a(m: h1,h2) b(f: h2,h3) c(m: h3) d(f: h3); the only
# valid chain is a b c d, whose ends share nothing.
GUESTS = {
    "a": ("m", frozenset({"h1", "h2"})),
    "b": ("f", frozenset({"h2", "h3"})),
    "c": ("m", frozenset({"h3"})),
    "d": ("f", frozenset({"h3"})),
}
VALID = [(3, "c"), (1, "a"), (4, "d"), (2, "b")]  # any order of the pairs


def test_check_accepts_valid_seating():
    assert check.check_seating(GUESTS, VALID) == []
    pair = {"x": ("m", frozenset({"h1"})), "y": ("f", frozenset({"h1", "h2"}))}
    assert check.check_seating(pair, [(2, "y"), (1, "x")], wrap=True) == []


def test_check_wrap_only_when_asked():
    assert check.check_seating(GUESTS, VALID, wrap=True) == [
        "seats 4,1: d and a share no hobby"]


@pytest.mark.parametrize("seating, fault", [
    ([(1, "a"), (2, "c"), (3, "b"), (4, "d")], "seats 1,2: a and c are both m"),
    ([(1, "d"), (2, "a"), (3, "b"), (4, "c")], "seats 1,2: d and a share no hobby"),
    ([(1, "a"), (2, "b"), (3, "a"), (4, "d")], "guest a seated twice (seats 1, 3)"),
    ([(1, "a"), (2, "b"), (3, "c")], "seat 4 is empty"),
    ([(1, "a"), (2, "b"), (3, "c")], "guest d is not seated"),
    ([(1, "a"), (2, "b"), (2, "c"), (4, "d")], "seat 2 taken twice (b, c)"),
    ([(1, "a"), (2, "b"), (3, "c"), (5, "d")], "seat 5 of d is outside 1..4"),
    ([(1, "a"), (2, "b"), (3, "c"), (4, "x")], "seat 4: unknown guest x"),
])
def test_check_finds_faults(seating, fault):
    assert fault in check.check_seating(GUESTS, seating)


def test_check_reads_both_outputs(tmp_path):
    clips_out = "noise\nSEAT 2 b\nSEAT 1 a\nSEAT 10 zz\nALL DONE\n12 rules fired\n"
    assert check.parse_clips_output(clips_out) == [(2, "b"), (1, "a"), (10, "zz")]
    rows = tmp_path / "seated.json"
    rows.write_text(json.dumps({"seat": [1, 2], "name": ["a", "b"]}))
    assert check.load_seating(str(rows)) == [(1, "a"), (2, "b")]
    rows.write_text(json.dumps([{"seat": 3, "name": "c"}]))
    assert check.load_seating(str(rows)) == [(3, "c")]


def test_clips_facts():
    data = {"facts": {
        "Guest": {"name": ["n1", "n1"], "sex": ["m", "m"], "hobby": ["h1", "h3"]},
        "LastSeat": {"seat": [2]}, "Count": {"c": [1]},
        "Context": {"state": ["start"]}}}
    assert clips_facts.clips_facts(data) == (
        "(Guest (name n1) (sex m) (hobby h1))\n"
        "(Guest (name n1) (sex m) (hobby h3))\n"
        "(LastSeat (seat 2))\n(Count (c 1))\n(Context (state start))\n")
    data["facts"]["Context"]["state"] = ["two words"]
    with pytest.raises(ValueError):
        clips_facts.clips_facts(data)


def _read(name):
    with open(os.path.join(MANNERS, name), encoding="utf-8") as f:
        return f.read()


def test_drl_inserts_match_schemas():
    # insert(new T(...)) is positional: a wrong argument count or an
    # undeclared type would only surface once an engine compiles the file.
    schemas = json.loads(_read("schemas.json"))
    drl = _read("manners.drl")
    inserts = re.findall(r"insert\(new (\w+)\(([^;]*)\)\);", drl)
    assert {t for t, _ in inserts} == {"Seating", "Path", "Chosen", "Seated"}
    for tname, args in inserts:
        assert len(args.split(",")) == len(schemas[tname]), tname
    for tname in re.findall(r"^\s*(?:\$\w+ : |not )?(\w+)\(", drl, re.M):
        if tname not in ("insert", "modify"):
            assert tname in schemas, tname
    # the CLIPS templates carry the same fields in the same order
    clp = _read("manners.clp")
    for tname, fields in schemas.items():
        if tname == "Seated":  # CLIPS prints the result instead
            continue
        m = re.search(rf"\(deftemplate {tname}\s+((?:\(slot \w+\)\s*)+)\)", clp)
        assert m, tname
        assert re.findall(r"\(slot (\w+)\)", m.group(1)) == list(fields), tname


@pytest.mark.parametrize("n", [16, 32])
def test_varlox_finds_valid_seating(n):
    try:
        import varlox
    except ImportError:
        pytest.skip("varlox is not built")
    if not hasattr(varlox, "run"):
        pytest.skip("varlox.run is not available yet")
    data = gen.generate(n, seed=1)
    result = varlox.run(_read("manners.drl"), facts=data["facts"],
                        schemas=json.loads(_read("schemas.json")),
                        fire_limit=1_000_000)
    seated = result.facts["Seated"].to_pylist()
    assert check.check_seating(gen.guests_of(data),
                               check.seating_from_rows(seated)) == []
    assert [r["state"] for r in result.facts["Context"].to_pylist()] == ["done"]
    # the search never has to backtrack on this data: depth-first means
    # exactly this many firings
    assert result.fired == n * (n - 1) // 2 + 4 * n - 1
