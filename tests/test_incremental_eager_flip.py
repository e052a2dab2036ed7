"""Changes within one batch that a fact or tuple undoes: a fact leaves an
alpha test and comes back, a grouped not/exists loses one member result as
another arrives. Every fire must fire exactly the tuples that match and did
not match throughout since the previous fire, on the lazy path and on the
eager path (an event type declared, used by the rules or not)."""

import pytest

import varlox

SCHEMAS = {t: {"k": "i64", "v": "i64", "ts": "i64"} for t in "ABC"}
SCHEMAS["Z"] = {"ts": "i64"}
EV = ("ts", None, None)

# name: (rules, event types of the eager run, steps, firings per fire).
# Steps: ("ins", name, type, k, v), ("upd", name, fields), ("del", name),
# ("fire",). A firing is (rule, names of the matched facts), the initial
# fact left out.
CASES = {
    # An exists over an event type whose only fact leaves the test and comes
    # back within one batch: it must fire, and not once more later.
    "exists_flip_missed": (
        'rule "e" when exists C(v > 1) then end',
        ["C"],
        [("fire",), ("ins", "c", "C", 2, 2), ("upd", "c", {"v": 1}), ("upd", "c", {"v": 3}), ("fire",)],
        [[], [("e", ())]],
    ),
    "exists_flip_late": (
        'rule "e" when exists C(v > 1) then end',
        ["C"],
        [("ins", "c", "C", 2, 3), ("fire",), ("upd", "c", {"v": 1}), ("upd", "c", {"v": 2}), ("fire",),
         ("ins", "c2", "C", 2, 2), ("fire",)],
        [[("e", ())], [], []],
    ),
    # The same with a not: its blocker comes back, and only its delete
    # frees the tuple again.
    "not_flip": (
        'rule "r" when $a : A() not C(v > 1) then end',
        ["C"],
        [("ins", "a", "A", 0, 0), ("fire",), ("ins", "c", "C", 0, 2), ("upd", "c", {"v": 1}),
         ("upd", "c", {"v": 3}), ("fire",), ("del", "c"), ("fire",)],
        [[("r", ("a",))], [], [("r", ("a",))]],
    ),
    # A join whose right fact left its test and came back: a later update
    # of both facts, to the values they had, fires each pair once.
    "join_flip_dup": (
        'rule "r" when $a : A($k : k) $b : B(k == $k, v > 0) then end',
        ["A"],
        [("ins", "a0", "A", 1, 2), ("ins", "a1", "A", 1, 3), ("ins", "b", "B", 1, 2), ("ins", "a3", "A", 1, 0),
         ("fire",), ("upd", "b", {"v": 0}), ("upd", "b", {"v": 2}), ("fire",), ("upd", "a0", {"k": 1}),
         ("upd", "b", {"k": 1}), ("fire",)],
        [[("r", ("a0", "b")), ("r", ("a1", "b")), ("r", ("a3", "b"))]] * 3,
    ),
    # The same through a self join.
    "self_join_flip_dup": (
        'rule "r" when $a : A($k : k) $a2 : A(k == $k, v > 1) then end',
        ["Z"],
        [("ins", "x", "A", 0, 3), ("ins", "y", "A", 1, 2), ("fire",), ("upd", "x", {"v": 1}),
         ("upd", "x", {"v": 3}), ("upd", "y", {"k": 0}), ("fire",), ("ins", "z", "A", 0, 2),
         ("upd", "x", {"v": 3}), ("fire",)],
        [[("r", ("x", "x")), ("r", ("y", "y"))],
         [("r", ("x", "x")), ("r", ("x", "y")), ("r", ("y", "x")), ("r", ("y", "y"))],
         [("r", ("x", "x")), ("r", ("x", "z")), ("r", ("y", "x")), ("r", ("y", "z")), ("r", ("z", "x")),
          ("r", ("z", "y")), ("r", ("z", "z"))]],
    ),
    # A grouped exists keeps a result after every change of the batch: one
    # member result goes (C0 moves away) after another came (C2).
    "subnet_exists_kept": (
        'rule "g" when exists (B($w : k) and C(k == $w)) then end',
        ["Z"],
        [("ins", "c0", "C", 0, 0), ("ins", "b", "B", 0, 0), ("fire",), ("ins", "c2", "C", 0, 0),
         ("upd", "c0", {"k": 2}), ("ins", "b2", "B", 2, 1), ("fire",)],
        [[("g", ())], []],
    ),
    # A grouped not whose only possible result needed a fact deleted
    # earlier in the batch: the outer tuple stays free throughout.
    "subnet_not_kept": (
        'rule "g" when $a : A($k : k) not (B($w : v, k == $k) and C(v == $w)) then end',
        ["Z"],
        [("ins", "a", "A", 1, 3), ("ins", "b", "B", 1, 1), ("fire",), ("upd", "a", {"k": 0}),
         ("ins", "c", "C", 2, 3), ("fire",), ("del", "c"), ("upd", "b", {"k": 0, "v": 3}),
         ("ins", "a2", "A", 2, 0), ("fire",)],
        [[("g", ("a",))], [("g", ("a",))], [("g", ("a2",))]],
    ),
    # A member fact of a grouped exists leaves its test and comes back while
    # a new outer tuple arrives.
    "subnet_member_flip": (
        'rule "r" when $a : A($k : k) exists (B(k == $k, v > 0) and C(k == $k)) then end',
        ["B"],
        [("ins", "a", "A", 1, 0), ("ins", "c", "C", 1, 0), ("ins", "b", "B", 1, 2), ("fire",),
         ("upd", "b", {"v": 0}), ("upd", "b", {"v": 2}), ("ins", "a2", "A", 1, 0), ("fire",),
         ("ins", "b2", "B", 1, 2), ("fire",), ("del", "b"), ("fire",)],
        [[("r", ("a",))], [("r", ("a2",))], [], []],
    ),
}


def run(rules, events, steps):
    s = varlox.Session(rules, None, schemas=SCHEMAS, events=events)
    handles, names, fires = {}, {}, []
    for st in steps:
        if st[0] == "ins":
            _, name, t, k, v = st
            h = s.insert_row(t, {"k": k, "v": v, "ts": 0})
            handles[name], names[h] = h, name
        elif st[0] == "upd":
            s.update(handles[st[1]], **st[2])
        elif st[0] == "del":
            s.delete(handles[st[1]])
        else:
            seen = []
            s.fire(on_fire=lambda rule, m: seen.append(
                (rule, tuple(names[h] for t, h in m if t != "InitialFact"))))
            fires.append(sorted(seen))
    return fires


@pytest.mark.parametrize("eager", [False, True], ids=["lazy", "eager"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_batch_undone_changes(name, eager):
    rules, event_types, steps, want = CASES[name]
    events = {t: EV for t in event_types} if eager else None
    assert run(rules, events, steps) == [sorted(f) for f in want]
