"""The limits README.md states under "What varlox does not do", tried against
the engine: each refusal is refused, each stated behaviour holds, and each
stated way round works. (One call at a time and an `on_fire` exception are
tried in test_session_fire.py.)"""

import pathlib
import re

import pytest

import varlox

SCHEMAS = {
    "A": {"id": "i64", "v": "i64", "s": "String", "d": "f64"},
    "B": {"id": "i64", "v": "i64"},
    "C": {"id": "i64", "v": "i64"},
    "P": {"name": "String", "country": "String?"},
    "H": {"country": "String"},
    "M": {"amt": "decimal(10,2)"},
    "N": {"n": "i64"},
    "X": {"m": "f64"},
    "Limit": {"min": "i64"},
    "Two": {"n": "i64", "s": "i64"},
    "Out": {"t": "String"},
}
FACTS = {
    "A": {"id": [1, 2, 3], "v": [5, 6, 7], "s": ["x", "\u00e9", "z"], "d": [1.0, 2.0, 3.0]},
    "P": {"name": ["a", "b", "c"], "country": ["x", None, "y"]},
    "H": {"country": ["x"]},
    "Limit": {"min": [3]},
}


def session(drl):
    return varlox.Session(drl, FACTS, schemas=SCHEMAS)


# (id, DRL, a piece of the refusal's message)
REFUSED = [
    # The rule language.
    ("accumulate result constraint",
     "rule r when accumulate(A($v : v); $n : count($v); $n >= 3) then end", 'expected ")", got ;'),
    ("accumulate result test after it",
     "rule r when accumulate(A($v : v); $n : count($v)) $n >= 3 then end", "DRL parse error"),
    ("eval", "rule r when A($v : v) eval($v > 3) then end", "DRL parse error"),
    ("two functions in one accumulate",
     "rule r when accumulate(A($v : v); $n : count($v), $s : sum($v)) then end",
     "multi-function accumulate not in subset"),
    ("from an expression", "rule r when $a : A() from $x then end", "(D-038"),
    ("string concatenation", 'rule r when A($s : s) then insert(new Out($s + "!")); end',
     "RHS arithmetic over a String operand"),
    ("scientific notation", "rule r when A(d > 1e3) then end", "got e3"),
    ("unicode escape", 'rule r when A(s == "\\u00e9") then end', "unsupported escape \\u"),
    ("byte-order mark", "\ufeffrule r when A() then end", "unexpected character"),
    # One trigger per ruling number a user can meet.
    ("D-031", "rule r when accumulate(not (A()); $n : count()) then end",
     "CE groups inside not/exists are out of subset"),
    ("D-039", "rule r when accumulate(A($d : d); $m : min($d)) then insert(new X($m)); end", "D-039)"),
    ("D-041", "rule r when A($v : v) $l : List() from collect(B(v == $v)) then end", "D-041)"),
    ("D-051", "query q(long $x) A(v > $x) end", "unification is == only, D-051"),
    ("D-053", "query q(long $x) A($y : v, id == $y, v == $x) end", "D-053)"),
    ("D-055", "query q(long $x, long $y) B(id == $x, v == $y) or (q($x, $z;) and B(id == $z, v == $y)) end",
     "left recursion"),
    ("D-057", "query q(long $x) A(v == $x) end\nrule r when A($s : s) ?q($s;) then end",
     "must match the type of param $x exactly (D-057)"),
    ("D-070", "rule r when $a : A() and $a : B() then end", "duplicate declaration for variable '$a'"),
    ("D-073", "rule r when A(v > 1 || $x : id) then end", "(D-073)"),
    ("D-076", "rule r when A($v : v) then insertLogical(new N($v)); end\n"
              "rule r2 when $n : N() then modify($n) { setN(1) } end", "(D-076"),
    ("D-089", "rule r when A() not (B() and C() and A() and B()) then end", "2-3 inner patterns, got 4 (D-089)"),
    ("D-097", "rule r when P(country > null) then end", "only ==/!= accept null"),
    ("D-097 decimal vs double", "rule r when A($d : d) M(amt > $d) then end", "decimal-vs-double"),
    ("D-098", "query q(long $n) M(amt == $n) end", "queries over decimal types are walled (D-098)"),
    ("D-101", "query q(long $n) A(v == $n, this after[1s, 2s] $x) end", "temporal constraints in query bodies"),
    ("D-106", "rule r when A() then varlo.halt(); end", "only setFocus"),
    ("D-108", "rule r when A() groupby(B($i : id, $v : v); $i; $n : count()) then end", "(leading position only, D-108)"),
    ("D-184", "rule r when accumulate(A($v : v) over window:length(0); $n : count()) then end", "D-184)"),
    ("D-290", "rule r when A(v / 0 > 1) then end", "by the literal zero is fenced (D-290)"),
    ("D-291", "rule r when not A(v + 1 > 2) then end", "inside not/exists patterns are out of subset (D-291)"),
    ("D-308", "rule r when M(amt / 2 > 1) then end", "on decimal operands is fenced (D-308)"),
    ("D-309", "rule r when A(s + 1 > 2) then end", "(D-291/D-309)"),
    ("D-315", "rule r when A() then insert(new M(5)); end", "D-315"),
]


@pytest.mark.parametrize("drl, fragment", [pytest.param(d, f, id=i) for i, d, f in REFUSED])
def test_refused(drl, fragment):
    with pytest.raises(ValueError) as err:
        session(drl)
    assert fragment in str(err.value)


# (id, DRL, the derived type read back, its rows without handles)
SUPPORTED = [
    ("accumulate result compared in a later pattern",
     "rule r when accumulate(A($v : v); $n : count($v)) Limit(min <= $n) then insert(new N($n)); end",
     "N", [{"n": 3}]),
    ("one accumulate per function",
     "rule r when accumulate(A($v : v); $n : count($v)) accumulate(A($w : v); $s : sum($w)) "
     "then insert(new Two($n, $s)); end",
     "Two", [{"n": 3, "s": 18}]),
    ("arithmetic in a constraint instead of eval", "rule r when A(v * 2 > 13, $v : v) then insert(new N($v)); end",
     "N", [{"n": 7}]),
    ("a character written as itself", 'rule r when A(s == "\u00e9") then insert(new Out("\u00e9")); end',
     "Out", [{"t": "\u00e9"}]),
    ("facts enter the default entry point",
     'rule r when A(v == 5) from entry-point "DEFAULT" then insert(new N(1)); end\n'
     'rule r2 when A(v == 5) from entry-point "other" then insert(new Out("other")); end\n'
     'rule r3 when N() from entry-point "DEFAULT" then insert(new Out("from a rule")); end',
     "Out", [{"t": "from a rule"}]),
    ("a comparison with null is false",
     "rule r when H($home : country) P($n : name, country != $home) then insert(new Out($n)); end",
     "Out", [{"t": "c"}]),
    ("two nulls are not equal either",
     "rule r when P($n : name, $c : country) P(country == $c) then insert(new Out($n)); end",
     "Out", [{"t": "a"}, {"t": "c"}]),
    ("null kept by testing it",
     "rule r when H($home : country) P($n : name, country == null || country != $home) then insert(new Out($n)); end",
     "Out", [{"t": "b"}, {"t": "c"}]),
]


@pytest.mark.parametrize("drl, typ, rows", [pytest.param(d, t, r, id=i) for i, d, t, r in SUPPORTED])
def test_supported_way(drl, typ, rows):
    got = session(drl).fire().derived[typ].to_pylist()
    assert [{k: v for k, v in row.items() if k != "handle"} for row in got] == rows


def test_concatenation_after_the_fire():
    from varlox import derive as d

    res = session('rule r when A($s : s, v == 5) then insert(new Out($s)); end').fire()
    out = d.with_columns(res.derived["Out"], label=d.col("t").concat(d.lit("!")))
    assert [r["label"] for r in out.to_pylist()] == ["x!"]


def test_nulls_need_a_nullable_declaration():
    pa = pytest.importorskip("pyarrow")
    drl = "rule r when P() then end"
    with pytest.raises(ValueError, match=r"^P\.country: None .*\(D-097\)"):
        varlox.Session(drl, {"P": FACTS["P"]})  # no schema: nothing is nullable
    with pytest.raises(ValueError, match=r"^P\.country: 1 null\(s\) present"):
        varlox.Session(drl, {"P": pa.table(FACTS["P"])}, schemas={"P": {"name": "String", "country": "String"}})
    assert varlox.Session(drl, {"P": pa.table(FACTS["P"])}, schemas=SCHEMAS).fire().fired == 3


def test_columns_come_in_the_declared_order():
    s = session("rule r when P() then end")
    s.fire()
    with pytest.raises(ValueError, match="^P: schema mismatch with the declaring table$"):
        s.insert("P", {"country": ["z"], "name": ["q"]})
    with pytest.raises(ValueError, match="^P: table schema differs from the declared schema"):
        varlox.Session("rule r when P() then end", {"P": {"country": ["z"], "name": ["q"]}}, schemas=SCHEMAS)
    h = s.insert_row("P", {"country": "z", "name": "q"})  # a row dict may come in any order
    assert s.fire().facts["P"].to_pylist()[-1] == {"handle": h, "name": "q", "country": "z"}


def test_reaching_the_fire_limit_keeps_the_firings_done():
    drl = "rule r when $c : N(n < 5, $n : n) then modify($c) { setN($n + 1) } end"
    with pytest.raises(RuntimeError, match="fire limit 2 reached"):
        varlox.run(drl, {"N": {"n": [0]}}, fire_limit=2)
    s = varlox.Session(drl, {"N": {"n": [0]}})
    with pytest.raises(RuntimeError, match="fire limit 2 reached"):
        s.fire(fire_limit=2)
    res = s.fire()
    assert res.fired == 3 and res.facts["N"].to_pylist() == [{"handle": 0, "n": 5}]


def test_every_ruling_number_in_the_messages_is_explained():
    root = pathlib.Path(__file__).resolve().parent.parent
    readme = root / "README.md"
    if not readme.exists() or not (root / "engine" / "src").is_dir():
        pytest.skip("needs the source tree")
    in_messages = set()
    for folder in ("engine/src", "bindings/src"):
        for f in (root / folder).rglob("*.[ch]*"):
            for line in f.read_text(encoding="utf-8").splitlines():
                if '"' in line and not line.lstrip().startswith("//"):  # message text, not a comment
                    in_messages.update(re.findall(r"D-\d{3}", line))
    section = readme.read_text(encoding="utf-8").split("### Ruling numbers in messages", 1)[1].split("\n## ", 1)[0]
    explained = set(re.findall(r"^- (D-\d{3}):", section, re.M))
    assert explained == in_messages


def test_an_update_of_a_bound_field_brings_an_evicted_fact_back_into_its_window():
    drl = "rule r when accumulate(E($x : v, id != 9) over window:time(2s); $s : sum($x)) then insert(new N($s)); end"

    def sums(s):
        return [r["n"] for r in s.fire().derived["N"].to_pylist()]

    def evicted():
        s = varlox.Session(drl, schemas={"E": {"ts": "i64", "id": "i64", "v": "i64"}, "N": {"n": "i64"}},
                           events={"E": ("ts", 60000, None)})
        e0 = s.insert_row("E", {"ts": 0, "id": 0, "v": 5})
        s.fire()
        s.advance(3000)  # e0 leaves the window, not working memory
        s.insert_row("E", {"ts": 3000, "id": 1, "v": 1})
        assert sums(s) == [1]
        return s, e0

    s, e0 = evicted()
    s.update(e0, id=2)
    assert sums(s) in ([], [1])  # any other field leaves it out
    s.update(e0, v=7)
    assert sums(s) == [8]  # back, aged out as it is
    s, e0 = evicted()
    s.delete(e0)  # the way round: delete and insert the changed fact
    s.insert_row("E", {"ts": 0, "id": 0, "v": 7})
    assert sums(s) in ([], [1])
