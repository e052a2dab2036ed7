"""Fixed sessions: the reported engine faults, written as model-check specs,
so that the check itself is known to catch each of them and each stays
covered once it is fixed."""

from .driver import Z_EVENTS, Spec


def _A(k, v=0):
    return {"k": k, "v": v}


def ins(sid, t, **f):
    return ("ins", sid, t, f)


FIRE = ("fire",)
LAZY_EAGER = [None, dict(Z_EVENTS)]

CASES = {
    # Unconstrained not on the eager path: the blocker's pending insert is
    # never evaluated.
    "not_eager": Spec(
        [("n_a_c", "r")],
        [ins(0, "A", k=1, v=0), FIRE, ins(1, "C", k=1, v=0), ins(2, "A", k=2, v=0), FIRE,
         ins(3, "A", k=3, v=0), FIRE, ("del", 1), FIRE],
        LAZY_EAGER),
    # Exists on the eager path fires with no blocker in working memory.
    "exists_eager": Spec(
        [("e_ak_c", "x")],
        [ins(0, "A", k=0, v=0), ins(1, "C", k=2, v=0), FIRE, ("del", 1), ins(2, "A", k=2, v=0), FIRE],
        LAZY_EAGER),
    # A stale join tuple on the eager path.
    "stale_join_eager": Spec(
        [("j_ab", "j"), ("j_abc", "jj")],
        [ins(0, "A", k=1, v=0), ins(1, "B", k=1, v=0), FIRE, ("upd", 0, {"k": 0}), ins(2, "C", k=0, v=0), FIRE],
        LAZY_EAGER),
    # A shared not prefix whose blocker type is an event type.
    "shared_not_event_blocker": Spec(
        [("n_ak_c", "n"), ("n_ak_c_b", "n2")],
        [ins(0, "A", k=0, v=0), FIRE, ins(1, "C", k=0, v=0), FIRE, ins(2, "B", k=0, v=0), FIRE],
        [None, {"C": ("ts", None, None)}]),
    # A shared not prefix on the lazy path.
    "shared_not_lazy": Spec(
        [("n_a_c", "nu"), ("n_a_c_b", "sh")],
        [ins(0, "A", k=0, v=0), ins(1, "B", k=0, v=0), FIRE, ("del", 1), FIRE, ins(2, "C", k=0, v=0), FIRE,
         ("del", 2), FIRE, ins(3, "B", k=0, v=0), FIRE],
        [None]),
    # Aggregations keep a deleted event fact (update, then delete).
    "groupby_deleted_event": Spec(
        [("gb_sum", "gb")],
        [ins(0, "B", k=1, v=10), ins(1, "B", k=1, v=20), FIRE, ("upd", 0, {"v": 11}), ("del", 0), FIRE,
         ins(2, "B", k=1, v=100), FIRE],
        [{"B": ("ts", None, None)}]),
    "accumulate_deleted_event": Spec(
        [("a_sum_ge", "acc")],
        [ins(0, "A", k=0, v=0), ins(1, "B", k=1, v=10), ins(2, "B", k=1, v=20), FIRE,
         ("upd", 1, {"v": 11}), ("del", 1), FIRE, ins(3, "A", k=1, v=0), FIRE],
        [{"B": ("ts", None, None)}]),
    # Two alpha tests that must not share a node (both rule orders).
    "alpha_key_text_ab": Spec(
        [("s_a0x1", "a"), ("s_a_x1", "b")],
        [ins(0, "S", x=1, y=0, s="a"), FIRE],
        [None]),
    "alpha_key_text_ba": Spec(
        [("s_a_x1", "b"), ("s_a0x1", "a")],
        [ins(0, "S", x=1, y=0, s="a"), FIRE],
        [None]),
    # A shared join loses a live tuple for the longer rule.
    "shared_join_reenter": Spec(
        [("j_ab_lit", "j1"), ("j_ab_lit_c", "j2")],
        [ins(0, "A", k=1, v=0), ins(1, "B", k=1, v=1), ins(2, "C", k=1, v=0), FIRE,
         ("upd", 1, {"v": 0}), ("upd", 1, {"v": 1}), FIRE, ins(3, "C", k=1, v=0), FIRE],
        [None]),
}
