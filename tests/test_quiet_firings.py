"""Rules whose only actions insert a type no rule reads fire one after the
other without the agenda's full choice in between. The order must be the one
the choice gives: each random session below runs twice, once as it is and
once with a rule that reads the inserted type (and never matches), which
makes every firing take the full choice; the firings and derived facts must
be the same."""

import random

import pytest

import varlox

SCHEMAS = {
    "A": {"k": "i64", "y": "i64"},
    "B": {"k": "i64", "y": "i64"},
    "Out": {"r": "i64", "k": "i64"},
    "Go": {"n": "i64"},
}

# Left-hand sides, each binding $k.
LHS = [
    "$a : A($k : k, y > 0)",
    "$a : A($k : k) $b : B(k == $k)",
    "$a : A($k : k) $b : B(k == $k, y < $k)",
    "$a : A($k : k) not B(k == $k)",
    "$a : A($k : k) exists B(k == $k, y > 1)",
    "$b : B($k : k, y != 2)",
]

READER = 'rule "reader" when Out(r == -1) then end\n'


def random_drl(rng: random.Random) -> str:
    # The focus target is declared whether or not a rule moves to it.
    out = ['rule "gdecl" agenda-group "g" when Go() then insert(new Out(-5, 0)); end\n']
    for n in range(rng.randint(2, 7)):
        attrs = []
        if rng.random() < 0.6:
            attrs.append(f"salience {rng.choice([-2, 0, 1, 3])}")
        if rng.random() < 0.2:
            attrs.append('agenda-group "g"')
        head = f'rule "r{n}" ' + " ".join(attrs)
        rhs = f"insert(new Out({n}, $k)); "
        if rng.random() < 0.15:
            # A rule that moves the focus is not quiet: it interleaves with
            # the quiet ones.
            rhs += 'varlo.setFocus("g"); '
        if rng.random() < 0.1:
            rhs += f"insert(new Out({n}, $k + 100)); "
        out.append(f"{head} when {rng.choice(LHS)} then {rhs}end\n")
    return "".join(out)


def run(drl: str, seed: int):
    rng = random.Random(seed)
    s = varlox.Session(drl, schemas=SCHEMAS)
    handles = []
    log = []

    def ins(t):
        rows = [(rng.randint(0, 4), rng.randint(0, 4)) for _ in range(rng.randint(1, 10))]
        handles.extend((t, h) for h in s.insert(t, {"k": [r[0] for r in rows], "y": [r[1] for r in rows]}))

    ins("A")
    ins("B")
    for _ in range(4):
        res = s.fire(fire_limit=10_000)
        log.append(
            (
                [(f["seq"], f["rule"], f["pos"], f["handle"]) for f in res.firings.to_pylist()],
                res.derived["Out"].to_pylist() if "Out" in res.derived else [],
            )
        )
        step = rng.random()
        live = [h for h in handles if h[1] is not None]
        if step < 0.4 or not live:
            ins(rng.choice("AB"))
        elif step < 0.7:
            i = rng.randrange(len(live))
            s.update(live[i][1], y=rng.randint(0, 4))
        else:
            i = rng.randrange(len(handles))
            if handles[i][1] is not None:
                s.delete(handles[i][1])
                handles[i] = (handles[i][0], None)
    return log


@pytest.mark.parametrize("seed", range(100))
def test_quiet_firings_keep_the_choice_order(seed):
    drl = random_drl(random.Random(seed))
    assert run(drl, seed) == run(READER + drl, seed), drl


# Long queues: a quiet rule with hundreds of activations fires them as one
# batch (fields gathered from the tuples' facts, the new facts appended at
# once). The firings, the derived facts and where a fire limit stops must be
# those of the firing-by-firing loop.
BATCH_SCHEMAS = {
    "P": {"k": "i64", "w": "f64"},
    "Q": {"k": "i64", "tag": "String"},
    "Out": {"r": "i64", "k": "i64", "w": "f64"},
}
BATCH_DRL = """
rule "pick" salience 2 when $p : P(w > 0.25) then insert(new Out(1, $p.getK(), $p.getW())); end
rule "pair" when $p : P($k : k) $q : Q(k == $k, tag != "x") then insert(new Out(2, $k, 1.5)); end
rule "low" salience -1 when $q : Q($k : k) not P(k == $k) then insert(new Out(3, $k, $k)); end
"""


def batch_run(drl: str, seed: int, limit: int):
    rng = random.Random(seed)
    s = varlox.Session(drl, schemas=BATCH_SCHEMAS)
    n = 600
    s.insert("P", {"k": [rng.randint(0, 900) for _ in range(n)], "w": [rng.random() for _ in range(n)]})
    s.insert("Q", {"k": [rng.randint(0, 900) for _ in range(n)], "tag": [rng.choice("xyz") for _ in range(n)]})
    out = []
    res = None
    for lim in (limit, 100_000):
        try:
            res = s.fire(fire_limit=lim)
        except RuntimeError as e:
            out.append(("error", str(e)))
            continue
        out.append(
            (
                [(f["seq"], f["rule"], f["pos"], f["handle"]) for f in res.firings.to_pylist()],
                res.derived["Out"].to_pylist() if "Out" in res.derived else [],
            )
        )
    out.append(res.facts["Out"].to_pylist() if res is not None else None)
    return out


@pytest.mark.parametrize("seed,limit", [(1, 100_000), (2, 100_000), (3, 250), (4, 700), (5, 1)])
def test_quiet_batches_match_single_firings(seed, limit):
    assert batch_run(BATCH_DRL, seed, limit) == batch_run(READER + BATCH_DRL, seed, limit)
