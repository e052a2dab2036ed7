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
    *[(f"top-level {kw}", f"{kw} x.y;\nrule r when A() then end", f'expected keyword "rule", got {kw} at line 1')
      for kw in ("package", "import", "global", "declare", "function")],
    ("semicolon after a modify block", "rule r when $a : A() then modify($a) { setV(1) }; end",
     "expected RHS statement"),
    # The regular-expression dialect of `matches` (the DRL text goes through the string escapes first).
    *[(f"regex {pat}", f'rule r when A(s matches "{pat}") then end', f"regex: {why}")
      for pat, why in [("\\\\d", "unsupported metacharacter '\\\\' (subset wall)"),
                       ("^x", "unsupported metacharacter '^'"), ("x$", "unsupported metacharacter '$'"),
                       ("x{2}", "unsupported metacharacter '{'"), ("(?:x)", "dangling quantifier '?'"),
                       ("(?i)x", "dangling quantifier '?'"), ("x*?", "dangling quantifier '?'"),
                       ("[[:digit:]]", "unsupported '[' in class"), ("[\\\\d]", "unsupported '\\\\' in class")]],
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


# (pattern as written in the DRL string, texts, the texts it accepts): the
# nearest forms the README gives for the refused regular-expression constructs.
REGEX_WAYS = [
    ("[0-9]+[.][0-9]+", ["3.14", "3x14", "314"], ["3.14"]),
    ("[a-zA-Z0-9_]+", ["a_1", "a-1"], ["a_1"]),
    ("a[ \\t\\n]+b", ["a \tb", "ab", "a\nb"], ["a \tb", "a\nb"]),
    ("[0-9][0-9][0-9]", ["123", "12", "1234"], ["123"]),
    ("(ab)+c", ["ababc", "abc", "c"], ["ababc", "abc"]),
    ("[aA][bB]", ["ab", "AB", "aB", "ac"], ["ab", "AB", "aB"]),
    ("[$|*(.]+", ["$|*(.", "a"], ["$|*(."]),
    ("[a-]+", ["a-a", "b"], ["a-a"]),
    ("[^,]+", ["a;b", "a,b"], ["a;b"]),
    ("ab", ["ab", "abc", "xab"], ["ab"]),  # the whole text, without anchors
    (".*x.*", ["axb", "x", "ab"], ["axb", "x"]),
]


@pytest.mark.parametrize("pattern, texts, accepted", REGEX_WAYS, ids=[w[0] for w in REGEX_WAYS])
def test_regex_nearest_forms(pattern, texts, accepted):
    drl = 'rule r when Out($t : t, t matches "%s") then insert(new P($t, null)); end' % pattern
    res = varlox.Session(drl, {"Out": {"t": texts}}, schemas=SCHEMAS).fire()
    assert [r["name"] for r in res.derived["P"].to_pylist()] == accepted


def test_integer_overflow_wraps_in_rules_and_raises_in_derive():
    from varlox import derive as d

    big = 2**63 - 1
    drl = "rule r when B($v : v, v + 1 < 0) then insert(new N($v + 1)); end"
    res = varlox.Session(drl, {"B": {"id": [1], "v": [big]}}, schemas=SCHEMAS).fire()
    assert [r["n"] for r in res.derived["N"].to_pylist()] == [-(2**63)]
    with pytest.raises(ValueError, match="integer overflow in"):
        d.with_columns({"v": [big]}, w=d.col("v") + 1)


def test_decimals_round_half_up_on_ingest():
    from decimal import Decimal

    pa = pytest.importorskip("pyarrow")
    wide = pa.table({"amt": pa.array([Decimal("1.005"), Decimal("-1.005")], pa.decimal128(12, 3))})
    for data in ({"amt": [Decimal("1.005"), Decimal("-1.005")]}, {"amt": ["1.005", "-1.005"]}, wide):
        s = varlox.Session("rule r when M() then end", {"M": data}, schemas=SCHEMAS)
        s.fire()
        s.insert_row("M", {"amt": Decimal("2.675")})
        assert [r["amt"] for r in s.fire().facts["M"].to_pylist()] == [Decimal("1.01"), Decimal("-1.01"), Decimal("2.68")]


@pytest.mark.parametrize("op", ["==", "!=", "<", "<=", ">", ">="])
def test_nan_compares_false_and_null_is_the_way(op):
    nan = float("nan")
    schemas = {"X": {"id": "i64", "m": "f64"}, "Y": {"m": "f64"}, "N": {"n": "i64"}}
    lit = f"rule r when X($i : id, m {op} 1.0) then insert(new N($i)); end"
    joined = f"rule r when Y($m : m) X($i : id, m {op} $m) then insert(new N($i)); end"
    assert varlox.Session(lit, {"X": {"id": [1], "m": [nan]}}, schemas=schemas).fire().fired == 0
    assert varlox.Session(joined, {"X": {"id": [1], "m": [nan]}, "Y": {"m": [nan]}}, schemas=schemas).fire().fired == 0
    if op == "==":
        pl = pytest.importorskip("polars")
        x = pl.DataFrame({"id": [1, 2], "m": [nan, 1.0]}).with_columns(pl.col("m").fill_nan(None))
        drl = "rule r when X($i : id, m == null) then insert(new N($i)); end"
        res = varlox.Session(drl, {"X": x}, schemas={**schemas, "X": {"id": "i64", "m": "f64?"}}).fire()
        assert [r["n"] for r in res.derived["N"].to_pylist()] == [1]


def test_default_fire_limit_is_100000():
    rows = {"N": {"n": list(range(100_001))}}
    with pytest.raises(RuntimeError, match="fire limit 100000 reached"):
        varlox.run("rule r when N() then end", rows)
    assert varlox.run("rule r when N() then end", rows, fire_limit=100_001).fired == 100_001


def test_event_timestamps_are_epoch_ms_integers():
    import datetime as dt

    pl = pytest.importorskip("polars")
    ticks = pl.DataFrame({"id": [1, 2], "ts": [dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2)]})
    events = {"Tick": ("ts", None, None)}
    drl = "rule r when Tick() then end"
    with pytest.raises(TypeError, match=r"^Tick\.ts: Arrow type Timestamp"):
        varlox.Session(drl, {"Tick": ticks}, events=events)
    with pytest.raises(TypeError, match="unsupported scalar datetime"):
        varlox.Session(drl, {"Tick": ticks.to_dict(as_series=False)}, events=events)
    cast = ticks.with_columns(pl.col("ts").dt.epoch("ms"))
    assert cast["ts"].to_list() == [1704067200000, 1704153600000]
    assert varlox.Session(drl, {"Tick": cast}, events=events).fire().fired == 2


def test_deleted_facts_keep_their_rows_until_reset():
    s = varlox.Session("rule r when N() then end", {"N": {"n": [0]}}, schemas=SCHEMAS)
    s.fire()
    for _ in range(5):
        s.delete(s.insert_row("N", {"n": 1}))
    s.fire()
    assert s.insert_row("N", {"n": 2}) == 6  # no handle, and so no row, is used twice
    s.reset()
    assert s.fire().facts["N"].to_pylist() == [] and s.insert_row("N", {"n": 3}) == 0


# Time and events: A and B event types with an i64 timestamp.
EV_SCHEMAS = {"A": {"ts": "i64", "k": "i64", "d": "i64"}, "B": {"ts": "i64", "k": "i64", "v": "i64"},
              "C": {"n": "i64"}, "Last": {"n": "i64"}}
EVENTS = {"A": ("ts", None, None), "B": ("ts", None, None)}


def ev_session(drl, facts=None, events=EVENTS):
    s = varlox.Session(drl, facts or {}, schemas=EV_SCHEMAS, events=events)
    s.fire()
    return s


def fire_rules(s):
    got = []
    res = s.fire(on_fire=lambda rule, facts: got.append(rule))
    return got, res


def c_values(res):
    return [r["n"] for r in res.facts["C"].to_pylist()] if "C" in res.facts else []


# (id, the fact updated, its fields before, the update, C after the update):
# a fresh session over the updated facts would give the opposite each time.
TEMPORAL_UPDATES = [
    ("B moves out of the window: the pair stays", "B", {"ts": 5}, {"ts": 50}, [1]),
    ("A moves out of the window: the pair stays", "A", {"ts": 0}, {"ts": -50}, [1]),
    ("B moves into the window: no new pair", "B", {"ts": 50}, {"ts": 5}, []),
]


@pytest.mark.parametrize("which, before, change, after", [pytest.param(*c[1:], id=c[0]) for c in TEMPORAL_UPDATES])
def test_temporal_join_update_keeps_the_pairs_it_had(which, before, change, after):
    drl = "rule j when $a : A($k : k) $b : B(this after[0ms, 10ms] $a) then insertLogical(new C($k)); end"
    rows = {"A": {"ts": 0, "k": 1, "d": 0}, "B": {"ts": 5, "k": 1, "v": 0}}
    rows[which] = {**rows[which], **before}
    s = ev_session(drl)
    handles = {t: s.insert_row(t, row) for t, row in rows.items()}
    fire_rules(s)
    s.update(handles[which], **change)
    assert c_values(fire_rules(s)[1]) == after
    # The way round: delete the fact and insert it again with the new values.
    s.delete(handles[which])
    s.insert_row(which, {**rows[which], **change})
    assert c_values(fire_rules(s)[1]) == ([] if after else [1])


def test_bound_field_update_brings_a_fact_back_into_its_window():
    drl = "rule w when accumulate(B($x : v) over window:%s; $r : sum($x)) then insert(new C($r)); end"
    s = ev_session(drl % "length(1)")
    b0 = s.insert_row("B", {"ts": 0, "k": 0, "v": 5})
    s.insert_row("B", {"ts": 1, "k": 0, "v": 1})
    assert c_values(fire_rules(s)[1])[-1] == 1
    s.update(b0, v=7)
    assert c_values(fire_rules(s)[1])[-1] == 8  # 7 + 1, although the window holds one fact

    long_lived = {"B": ("ts", 100_000, None)}
    s = ev_session(drl % "time(2s)", events=long_lived)
    b0 = s.insert_row("B", {"ts": 0, "k": 0, "v": 5})
    s.fire()
    s.insert_row("B", {"ts": 2500, "k": 0, "v": 1})
    s.advance(3000)
    assert c_values(fire_rules(s)[1])[-1] == 1
    s.update(b0, v=7)
    assert c_values(fire_rules(s)[1])[-1] == 8  # aged out, counted again
    # The way round: a new fact meets the window test.
    s = ev_session(drl % "time(2s)", events=long_lived)
    b0 = s.insert_row("B", {"ts": 0, "k": 0, "v": 5})
    s.fire()
    s.insert_row("B", {"ts": 2500, "k": 0, "v": 1})
    s.advance(3000)
    s.fire()
    s.delete(b0)
    s.insert_row("B", {"ts": 0, "k": 0, "v": 7})
    assert fire_rules(s)[0] == []


@pytest.mark.parametrize("ts, retracted", [(-5000, False), (-1001, False), (-1000, True), (0, True)])
def test_event_expiring_below_zero_is_never_retracted(ts, retracted):
    s = ev_session("rule r when A() then end", events={"A": ("ts", 1000, None)})
    h = s.insert_row("A", {"ts": ts, "k": 0, "d": 0})
    s.fire()
    s.advance(10_000)
    assert (h in s.fire().deleted_handles) == retracted


def test_temporal_not_does_not_fire_again_and_times_from_the_anchor_start():
    drl = "rule n when $a : A() not B(this after[0ms, 5ms] $a) then end"
    s = ev_session(drl)
    s.insert_row("A", {"ts": 0, "k": 0, "d": 0})
    s.advance(6)
    assert fire_rules(s)[0] == ["n"]
    b = s.insert_row("B", {"ts": 3, "k": 0, "v": 0})
    assert fire_rules(s)[0] == []
    s.delete(b)
    assert fire_rules(s)[0] == []  # a plain `not` would fire again here
    # With a duration on A, the timer still runs from A's timestamp.
    s = ev_session(drl, events={"A": ("ts", None, "d"), "B": ("ts", None, None)})
    s.insert_row("A", {"ts": 0, "k": 0, "d": 100})
    assert fire_rules(s)[0] == []
    s.advance(6)
    assert fire_rules(s)[0] == ["n"]


def test_accumulate_fires_again_on_an_unchanged_result():
    s = ev_session("rule s when accumulate(B($x : v); $r : sum($x)) then end")
    b = s.insert_row("B", {"ts": 0, "k": 0, "v": 5})
    assert fire_rules(s)[0] == ["s"]
    s.update(b, k=1)  # a field the source does not read
    assert fire_rules(s)[0] == []
    s.update(b, v=5)
    assert fire_rules(s)[0] == ["s"]
    # The way round: compare with the last result in a later pattern.
    drl = "rule s when accumulate(B($x : v); $r : sum($x)) $l : Last(n != $r) then modify($l) { setN($r) } end"
    s = ev_session(drl, {"Last": {"n": [-1]}})
    b = s.insert_row("B", {"ts": 0, "k": 0, "v": 5})
    assert fire_rules(s)[0] == ["s"]
    s.update(b, v=5)
    assert fire_rules(s)[0] == []
    s.update(b, v=6)
    assert fire_rules(s)[0] == ["s"]
