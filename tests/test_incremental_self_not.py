"""A not or exists over facts that change between fires keeps every blocker
it needs: a tuple stays blocked while any fact blocks it, whichever fact the
node recorded as its blocker and however the others moved (key changes,
value changes, the same fact on both sides of the node, within one batch and
across fires). With empty actions a fire fires a tuple exactly when it
matches now and did not match throughout since the previous fire; lazy and
eager evaluation agree."""

import random

import pytest

import varlox

SCHEMAS = {"A": {"ts": "i64", "k": "i64", "v": "i64"}, "B": {"ts": "i64", "k": "i64", "v": "i64"},
           "Z": {"ts": "i64"}}
# Lazy; eager through an event type no rule uses; eager with the blocker's
# own type declared as an event type.
MODES = {"lazy": None, "eager": {"Z": ("ts", None, None)}, "event": {"B": ("ts", None, None)}}

# rule -> (DRL, blocker type, blocked while some blocker exists)
RULES = {
    "self_not": ('$a : A($k : k, $v : v) not A(k == $k, v > $v)', "A", True),
    "self_exists": ('$a : A($k : k, $v : v) exists A(k == $k, v > $v)', "A", False),
    "not_b": ('$a : A($k : k, $v : v) not B(k == $k, v > $v)', "B", True),
    "exists_b": ('$a : A($k : k, $v : v) exists B(k == $k, v > $v)', "B", False),
}


def matching(rule, facts):
    """The A facts (ids) the rule matches over `facts` ({id: (type, k, v)})."""
    _, bt, is_not = RULES[rule]
    out = set()
    for i, (t, k, v) in facts.items():
        if t != "A":
            continue
        found = any(u == bt and uk == k and uv > v for u, uk, uv in facts.values())
        if found != is_not:
            out.add(i)
    return out


def run(rule, mode, ops):
    """Runs `ops` (("ins", id, type, k, v), ("upd", id, {field: value}),
    ("del", id), ("fire",)); checks every fire against the live facts and
    returns the fired ids per fire, and per fire the ids the check leaves
    open (matched at both fires, but touched or not matching in between)."""
    drl = f'rule "r" when {RULES[rule][0]} then end'
    empty = {"ts": [], "k": [], "v": []}
    s = varlox.Session(drl, {"A": empty, "B": empty, "Z": {"ts": []}}, schemas=SCHEMAS, events=MODES[mode])
    facts, handles, ids = {}, {}, {}
    prev = set()
    # Since the previous fire: every state's matches, and the updated facts.
    states, touched = [set()], set()
    fires, open_ = [], []
    for op in ops:
        if op[0] == "fire":
            seen = []
            s.fire(on_fire=lambda _r, m: seen.append(ids[m[0][1]]))
            now = matching(rule, facts)
            assert len(seen) == len(set(seen)), (fires, seen)
            fired = set(seen)
            assert fired <= now, ("fires a tuple that does not match", len(fires), sorted(fired - now))
            assert now - prev <= fired, ("misses a new match", len(fires), sorted(now - prev - fired))
            steady = {i for i in now & prev if i not in touched and all(i in st for st in states)}
            assert not fired & steady, ("re-fires a steady match", len(fires), sorted(fired & steady))
            fires.append(sorted(fired))
            open_.append(now & prev - steady)
            prev, states, touched = now, [now], set()
            continue
        if op[0] == "ins":
            _, i, t, k, v = op
            facts[i] = (t, k, v)
            handles[i] = s.insert_row(t, {"ts": 0, "k": k, "v": v})
            ids[handles[i]] = i
        elif op[0] == "upd":
            _, i, change = op
            t, k, v = facts[i]
            facts[i] = (t, change.get("k", k), change.get("v", v))
            s.update(handles[i], **change)
            touched.add(i)
        else:
            s.delete(handles[op[1]])
            del facts[op[1]]
        states.append(matching(rule, facts))
    return fires, open_


F = ("fire",)


def ins(i, t, k, v):
    return ("ins", i, t, k, v)


def upd(i, **change):
    return ("upd", i, change)


# (rule, ops, expected fires (A ids) or None where the check alone decides)
CASES = {
    # The recorded blocker (A3) is inserted in the batch in which an earlier
    # fact of the same key (A0) starts to block by an update; A3 leaves: A1
    # stays blocked by A0.
    "self_not_second_blocker_after_update": (
        "self_not",
        [ins(0, "A", 1, 0), ins(1, "A", 1, 2), ins(2, "A", 0, 2), F, upd(1, k=0), F,
         upd(0, k=0, v=3), ins(3, "A", 0, 3), F, upd(2, v=1), F, upd(3, k=1), F],
        [[1, 2], [0, 1], [0, 3], [], [3]]),
    # Both blockers arrive in one batch, the one moved in by a key change
    # last; the first leaves its key: A2 stays blocked by A0.
    "self_not_key_moved_blocker": (
        "self_not",
        [ins(0, "A", 1, 1), F, ins(1, "A", 0, 3), ins(2, "A", 0, 0), upd(0, k=0), F, upd(1, k=1), F],
        [[0], [1], [0, 1]]),
    # A2's own value changes while it keeps its blocker A1: A0, before A1
    # in memory, now blocks it too; A1 leaves with A3 after it.
    "self_not_left_update_keeps_blocker": (
        "self_not",
        [ins(0, "A", 0, 2), ins(1, "A", 0, 5), ins(2, "A", 0, 3), ins(3, "A", 0, 0), F, upd(2, v=1), F,
         upd(1, k=1), F],
        [[1], [], [0, 1]]),
    # Blockers that arrive and move within one batch, each by an update.
    "self_not_updates_in_one_batch": (
        "self_not",
        [ins(3, "A", 1, 2), F, ins(4, "A", 0, 2), upd(3, k=0), F, upd(4, k=0, v=3), ins(5, "A", 1, 2),
         ins(6, "A", 1, 1), upd(6, k=0, v=1), upd(5, k=0, v=3), F, upd(5, v=0), F],
        None),
    "self_not_updates_in_one_batch_2": (
        "self_not",
        [F, ins(3, "A", 0, 1), upd(3, k=1, v=0), F, ins(6, "A", 1, 0), ins(7, "A", 1, 3), upd(3, v=3), F,
         upd(7, k=0), ins(13, "A", 1, 1), upd(13, k=0), F],
        None),
    "self_exists_key_moved_blocker": (
        "self_exists",
        [ins(0, "A", 1, 1), F, ins(1, "A", 0, 3), ins(2, "A", 0, 0), upd(0, k=0), F, upd(1, k=1), F],
        [[], [0, 2], []]),
    "not_b_second_blocker_after_update": (
        "not_b",
        [ins(0, "B", 1, 0), ins(1, "A", 0, 2), F, upd(0, k=0, v=3), ins(2, "B", 0, 3), F, upd(2, k=1), F,
         upd(0, v=2), F],
        [[1], [], [], [1]]),
    "not_b_left_update_keeps_blocker": (
        "not_b",
        [ins(0, "B", 0, 2), ins(1, "B", 0, 5), ins(2, "B", 0, 0), ins(3, "A", 0, 3), F, upd(3, v=1), F,
         upd(1, k=1), F, upd(0, v=1), F],
        [[], [], [], [3]]),
    "exists_b_left_update_keeps_blocker": (
        "exists_b",
        [ins(0, "B", 0, 2), ins(1, "B", 0, 5), ins(2, "B", 0, 0), ins(3, "A", 0, 3), F, upd(3, v=1), F,
         upd(1, k=1), F, upd(0, v=1), F],
        [[3], [3], [], []]),
    "exists_b_key_moved_blocker": (
        "exists_b",
        [ins(0, "B", 1, 1), ins(1, "A", 0, 0), F, ins(2, "B", 0, 3), upd(0, k=0), F, upd(2, k=1), F,
         upd(0, v=0), F],
        [[], [1], [], []]),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", CASES)
def test_blocker_kept(case, mode):
    rule, ops, want = CASES[case]
    fires, _ = run(rule, mode, ops)
    if want is not None:
        assert fires == want


def random_ops(rng, rule, n):
    bt = RULES[rule][1]
    ops, live, nxt, fired = [], [], 0, False
    for _ in range(n):
        r = rng.random()
        if r < 0.2:
            ops.append(F)
            fired = True
        elif r < 0.5 or not live or not fired:
            t = rng.choice(["A", bt])
            ops.append(ins(nxt, t, rng.randrange(2), rng.randrange(4)))
            live.append(nxt)
            nxt += 1
        elif r < 0.9:
            i = rng.choice(live)
            field = rng.choice(["k", "v", "kv"])
            change = {}
            if "k" in field:
                change["k"] = rng.randrange(2)
            if "v" in field:
                change["v"] = rng.randrange(4)
            ops.append(("upd", i, change))
        else:
            i = rng.choice(live)
            live.remove(i)
            ops.append(("del", i))
    ops.append(F)
    return ops


@pytest.mark.parametrize("mode", ["eager", "event"])
@pytest.mark.parametrize("rule", RULES)
def test_random_sessions_lazy_and_eager_agree(rule, mode):
    # Small keys and values so that tuples share keys and several facts
    # block one tuple at once.
    for seed in range(150):
        ops = random_ops(random.Random(f"{rule}-{seed}"), rule, 30)
        fires, open_ = run(rule, "lazy", ops)
        got, got_open = run(rule, mode, ops)
        assert got_open == open_
        assert [set(f) - o for f, o in zip(got, got_open)] == [set(f) - o for f, o in zip(fires, open_)], (seed, ops)
