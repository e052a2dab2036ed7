"""Aggregations kept incrementally must equal a recomputation over the live
facts: after inserts, updates and deletes between fires (also of one fact
within one batch), on the lazy path and on the eager one (any declared event
type), with and without windows. `acc_sources` lists exactly the live facts
behind each result."""

import json
import random

import pytest

import varlox

SCHEMAS = {"T": {"ts": "i64", "g": "i64", "x": "i64"}, "G": {"g": "i64"}, "Z": {"ts": "i64"}}
# Lazy; eager with the source type as an event type; eager through an event
# type no rule uses.
MODES = {"lazy": None, "event": {"T": ("ts", None, None)}, "eager": {"Z": ("ts", None, None)}}


def session(drl, mode, t=(), g=()):
    facts = {
        "T": {"ts": [r[0] for r in t], "g": [r[1] for r in t], "x": [r[2] for r in t]},
        "G": {"g": list(g)},
        "Z": {"ts": []},
    }
    return varlox.Session(drl, facts, schemas=SCHEMAS, events=MODES[mode])


def fire(s):
    """Fires; returns {rule: [(handles, values)]} with the result's values."""
    seen = []
    res = s.fire(on_fire=lambda rule, matches: seen.append((rule, matches)))
    values = {r["handle"]: json.loads(r["values_json"]) for r in res.firings.to_pylist()}
    out = {}
    for rule, matches in seen:
        out.setdefault(rule, []).append(([h for _, h in matches], values[matches[-1][1]]["value"]))
    return res, out


def row(value):
    """The (res, key) of a groupby row's values."""
    return tuple(json.loads(v)["value"] for v in value)


@pytest.mark.parametrize("mode", MODES)
def test_update_then_delete_leaves_the_groupby(mode):
    drl = 'rule "gb" when groupby(T($k : g, $v : x); $k; $c : sum($v)) then end'
    s = session(drl, mode, t=[(0, 1, 10), (0, 1, 20)])
    res, fired = fire(s)
    h1, h2 = [r["handle"] for r in res.facts["T"].to_pylist()]
    ((_, r), v), = fired["gb"]
    assert row(v) == (30, 1)
    s.update(h1, x=11)
    s.delete(h1)
    _, fired = fire(s)
    assert [row(v) for _, v in fired["gb"]] == [(20, 1)]
    assert s.acc_sources(r) == [(h2, 20)]
    h3 = s.insert_row("T", {"ts": 0, "g": 1, "x": 100})
    _, fired = fire(s)
    assert [row(v) for _, v in fired["gb"]] == [(120, 1)]
    assert sorted(s.acc_sources(r)) == [(h2, 20), (h3, 100)]
    # The last fact of a group leaves: the row goes with it.
    s.update(h2, x=0)
    s.delete(h2)
    s.delete(h3)
    assert fire(s)[1] == {}
    assert s.acc_sources(r) is None


@pytest.mark.parametrize("mode", MODES)
def test_update_then_delete_leaves_the_accumulate(mode):
    # The G(2) tuple matches no T: the deleted fact is in the node's memory
    # but in no aggregation, and a later G must not meet it.
    drl = 'rule "a" when G($g : g) accumulate(T(g >= $g, $v : x); $s : sum($v)) then end'
    s = session(drl, mode, t=[(0, 1, 10), (0, 1, 20)], g=[2])
    res, fired = fire(s)
    h1, h2 = [r["handle"] for r in res.facts["T"].to_pylist()]
    assert [v for _, v in fired["a"]] == [0]
    s.update(h1, x=11)
    s.delete(h1)
    assert fire(s)[1] == {}
    s.insert_row("G", {"g": 0})
    _, fired = fire(s)
    ((hs, v),) = fired["a"]
    assert v == 20 and s.acc_sources(hs[-1]) == [(h2, 20)]


@pytest.mark.parametrize(
    "mode, window", [(m, "window:length(3)") for m in MODES] + [("event", "window:time(10s)")]
)
def test_windowed_source_follows_an_update_of_a_joined_field(mode, window):
    # g is only tested against $g, not bound: its change still moves the
    # fact out of the G(1) aggregation (a time window needs an event source).
    drl = f'rule "a" when G($g : g) accumulate(T(g >= $g, $v : x) over {window}; $s : sum($v)) then end'
    s = session(drl, mode, t=[(0, 1, 5), (0, 2, 7)], g=[1])
    res, fired = fire(s)
    h1, h2 = [r["handle"] for r in res.facts["T"].to_pylist()]
    ((hs, v),) = fired["a"]
    assert v == 12
    s.update(h1, g=0)
    _, fired = fire(s)
    assert [v for _, v in fired["a"]] == [7]
    assert s.acc_sources(hs[-1]) == [(h2, 7)]
    s.update(h1, g=3)
    _, fired = fire(s)
    assert [v for _, v in fired["a"]] == [12]


# --- random sessions against a recomputation --------------------------------

FUNCS = ["sum", "count", "min", "max", "average", "collectList", "collectSet"]
LEN = 3  # length window size


def expected(func, xs):
    if func == "sum":
        return sum(xs)
    if func == "count":
        return len(xs)
    if func == "collectList":
        return sorted(xs)
    if func == "collectSet":
        return sorted(set(xs))
    if not xs:
        return None
    return {"min": min, "max": max, "average": lambda v: sum(v) / len(v)}[func](xs)


class Windows:
    """Length windows as the engine admits facts: the N facts admitted last
    (a deleted fact keeps its place until it is pushed out; a fact that
    fails the pattern leaves and, passing again after a change of a field
    the pattern binds, comes back without a new place; any other change
    leaves an evicted fact out). Changes of sources
    wait until the next insert or fire, which judges them by the fact's
    values then; the delete of a non-event fact is at once and drops the
    changes still waiting for it."""

    def __init__(self, binds, queued_delete, passes):
        self.binds = binds  # per node: the fields its pattern binds
        self.queued_delete = queued_delete
        self.passes = passes
        self.nodes = {n: {"in": set(), "out": set(), "fifo": []} for n in binds}
        self.pending = []

    def _admit(self, w, h):
        w["in"].add(h)
        if h in w["fifo"]:
            return
        w["fifo"].append(h)
        if len(w["fifo"]) > LEN:
            old = w["fifo"].pop(0)
            if old in w["in"]:
                w["in"].discard(old)
                w["out"].add(old)

    def insert(self, h):
        self.drain()
        for w in self.nodes.values():
            if self.passes(h):
                self._admit(w, h)

    def update(self, h, field):
        self.pending.append((h, field))

    def delete(self, h):
        if self.queued_delete:
            self.pending.append((h, None))
            return
        self.pending = [p for p in self.pending if p[0] != h]
        for w in self.nodes.values():
            w["in"].discard(h)

    def drain(self):
        for h, field in self.pending:
            passes = self.passes(h)
            for n, w in self.nodes.items():
                if field is None:
                    w["in"].discard(h)
                elif h in w["in"]:
                    if not passes:
                        w["in"].discard(h)
                        w["out"].add(h)
                elif passes and h not in w["out"]:
                    self._admit(w, h)
                elif passes and field in self.binds[n]:
                    w["out"].discard(h)
                    w["in"].add(h)
        self.pending = []


def random_session(seed, mode, window):
    rnd = random.Random(seed)
    func = rnd.choice(FUNCS)
    arg = "" if func == "count" else "$v"
    alpha = "x > 2, " if rnd.random() < 0.5 else ""
    over = " over window:length(3)" if window else ""
    drl = (
        f'rule "a" when G($g : g) accumulate(T({alpha}g >= $g, $v : x){over}; $s : {func}({arg})) then end\n'
        f'rule "c" when accumulate(T({alpha}$v : x){over}; $s : {func}({arg})) then end\n'
    )
    if not window:
        drl += f'rule "b" when groupby(T({alpha}$k : g, $v : x); $k; $c : {func}({arg})) then end\n'
    if rnd.random() < 0.5:  # identical rules share every node
        drl += drl.replace('rule "', 'rule "2')
    init_t = [(0, rnd.randint(0, 2), rnd.randint(0, 9)) for _ in range(rnd.randint(0, 3))]
    s = session(drl, mode, t=init_t, g=[rnd.randint(0, 2) for _ in range(rnd.randint(0, 2))])
    binds = {"a": {"x"}, "c": {"x"}}  # "a" tests g against $g, binds only x
    T, G = {}, {}
    last_x = {}  # x of every T fact, also once deleted
    win = Windows(binds, mode == "event", lambda h: not alpha or last_x[h] > 2)
    results, last = {}, {}
    script = [f"# seed {seed}, {mode}", drl, f"T={init_t}"]

    def passes(h):
        return not alpha or T[h][1] > 2

    for step in range(10):
        if step:
            for _ in range(rnd.randint(0, 4)):
                op = rnd.random()
                if op < 0.25 or not T:
                    r = {"ts": 0, "g": rnd.randint(0, 2), "x": rnd.randint(0, 9)}
                    h = s.insert_row("T", r)
                    T[h] = (r["g"], r["x"])
                    last_x[h] = r["x"]
                    win.insert(h)
                    script.append(f"T{h} = insert {r}")
                elif op < 0.5:
                    h = rnd.choice(list(T))
                    field, value = ("x", rnd.randint(0, 9)) if rnd.random() < 0.7 else ("g", rnd.randint(0, 2))
                    s.update(h, **{field: value})
                    T[h] = (value, T[h][1]) if field == "g" else (T[h][0], value)
                    last_x[h] = T[h][1]
                    win.update(h, field)
                    script.append(f"update T{h} {field}={value}")
                elif op < 0.7:
                    h = rnd.choice(list(T))
                    s.delete(h)
                    del T[h]
                    win.delete(h)
                    script.append(f"delete T{h}")
                elif op < 0.85 or not G:
                    win.drain()
                    g = rnd.randint(0, 2)
                    h = s.insert_row("G", {"g": g})
                    G[h] = g
                    script.append(f"G{h} = insert g={g}")
                elif op < 0.92:
                    h = rnd.choice(list(G))
                    s.delete(h)
                    del G[h]
                    script.append(f"delete G{h}")
                else:
                    h = rnd.choice(list(G))
                    G[h] = rnd.randint(0, 2)
                    s.update(h, g=G[h])
                    script.append(f"update G{h} g={G[h]}")
        win.drain()
        res, fired = fire(s)
        script.append("fire")
        if not step:
            for r in res.facts["T"].to_pylist():
                T[r["handle"]] = (r["g"], r["x"])
                last_x[r["handle"]] = r["x"]
                win.insert(r["handle"])
            G.update((r["handle"], r["g"]) for r in res.facts["G"].to_pylist())
        now = {}
        for rule, hits in fired.items():
            for hs, v in hits:
                if rule.endswith("b"):
                    v, k = row(v)
                    key = (rule, k)
                else:
                    key = (rule, hs[0]) if rule.endswith("a") else (rule,)
                    if isinstance(v, list):
                        v = sorted(json.loads(x)["value"] for x in v)
                results[key] = hs[-1]
                now[key] = v
        live = {n: {h for h in T if passes(h) and (not window or h in win.nodes[n]["in"])} for n in binds}
        cases = []
        for p in ("", "2"):
            cases += [((p + "a", gh), [h for h in live["a"] if T[h][0] >= g]) for gh, g in G.items()]
            cases.append(((p + "c",), list(live["c"])))
            if not window:
                cases += [((p + "b", k), [h for h in T if passes(h) and T[h][0] == k]) for k in range(3)]
        for key, hs in cases:
            if key[0].startswith("2") and "rule \"2" not in drl:
                continue
            grouped = key[0].endswith("b")
            want = expected(func, [T[h][1] for h in hs]) if hs or not grouped else None
            if grouped and want is not None and func.startswith("collect"):
                want = 0  # a groupby row of a collection carries 0
            sources = sorted((h, 0 if func == "count" else T[h][1]) for h in hs)
            where = "\n".join(script) + f"\n{key}"
            if key in results and (want is not None or (not grouped and func in ("sum", "count"))):
                got = s.acc_sources(results[key])
                assert got is not None and sorted(got) == sources, where
            if key in results and grouped and not hs:
                assert s.acc_sources(results[key]) is None, where
            if key in now and want is not None:
                assert now[key] == pytest.approx(want), where
            if want is not None and last.get(key, "new") != want:
                assert key in now, where  # a changed result fires
            last[key] = want


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("window", [False, True])
def test_random_sessions_match_a_recomputation(mode, window):
    for seed in range(40):
        random_session(seed, mode, window)


@pytest.mark.parametrize("mode", MODES)
def test_a_fact_leaving_and_coming_back_between_fires(mode):
    # The source fact leaves the accumulate and comes back before the next
    # fire, with inserts between (each one an eager evaluation): it counts
    # once, with its last value, also as the left tuple's own fact.
    drl = (
        'rule "c" when accumulate(T(x > 2, $v : x); $s : sum($v)) then end\n'
        'rule "e" when $t : T($g : g, x > 5) accumulate(T(g >= $g, $v : x); $s : sum($v)) then end\n'
    )
    s = session(drl, mode, t=[(0, 2, 6)])
    res, fired = fire(s)
    (h1,) = [r["handle"] for r in res.facts["T"].to_pylist()]
    h2 = s.insert_row("T", {"ts": 0, "g": 2, "x": 4})
    s.update(h1, x=2)
    s.insert_row("G", {"g": 0})
    s.update(h1, x=8)
    s.insert_row("T", {"ts": 0, "g": 0, "x": 0})
    _, fired = fire(s)
    assert [v for _, v in fired["c"]] == [12]
    ((hs, v),) = [f for f in fired["e"] if f[0][0] == h1]
    assert v == 12 and sorted(s.acc_sources(hs[-1])) == [(h1, 8), (h2, 4)]
