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
    # A grouped not shared with an exists over the same group misses a new
    # tuple once its blocker pair left: the pair's delete only withdrew the
    # pending insert an unchanged update of A had restaged.
    "grouped_not_shared_prefix": Spec(
        [("j_abcd", "r0"), ("g_ex_bc", "r2"), ("g_not_bc_d", "r3")],
        [ins(0, "D", k=0, v=3), ins(1, "C", k=0, v=3), ins(2, "A", k=0, v=0), FIRE,
         ("del", 0), ins(3, "B", k=0, v=1), FIRE, ("upd", 2, {"k": 0}), FIRE,
         ("del", 1), ins(4, "D", k=0, v=2), FIRE],
        [None]),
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

    # Found by the model check.
    # Unconstrained not, eager path, first fire: the blocker was inserted
    # before the first fire, ahead of the outer fact.
    "not_eager_first_fire": Spec(
        [("n_a_c", "r")],
        [ins(0, "C", k=0, v=1), ins(1, "A", k=0, v=3), FIRE],
        LAZY_EAGER),
    # A shared not prefix on the eager path with an event type no rule reads.
    "shared_not_eager": Spec(
        [("n_ab_c", "n"), ("n_ab_c_d", "nd")],
        [ins(0, "C", k=0, v=3), ins(1, "B", k=0, v=2), FIRE, ins(2, "A", k=0, v=3), ("upd", 0, {"k": 2}), FIRE,
         ("upd", 0, {"k": 0}), ins(3, "D", k=0, v=1), FIRE],
        LAZY_EAGER),
    # An exists over an event type whose only fact leaves the alpha test and
    # comes back within one batch: missed, and a later fire re-fires it.
    "exists_alpha_flip_eager": Spec(
        [("e_c", "e")],
        [FIRE, ins(0, "C", k=2, v=2), ("upd", 0, {"v": 1}), ("upd", 0, {"v": 3}), FIRE],
        [None, {"C": ("ts", None, None)}]),
    "exists_alpha_flip_refire_eager": Spec(
        [("e_c", "e")],
        [ins(0, "C", k=2, v=3), FIRE, ("upd", 0, {"v": 1}), ("upd", 0, {"v": 2}), FIRE,
         ins(1, "C", k=2, v=2), FIRE],
        [None, {"C": ("ts", None, None)}]),
    # Grouped exists / not re-fire a tuple that matched throughout.
    "subnet_exists_refire_eager": Spec(
        [("g_ex_bc_top", "g")],
        [ins(0, "C", k=0, v=0), ins(1, "B", k=0, v=0), FIRE, ins(2, "C", k=0, v=0), ("upd", 0, {"k": 2}),
         ins(3, "B", k=2, v=1), FIRE],
        LAZY_EAGER),
    "subnet_not_refire_eager": Spec(
        [("g_not_bw_c", "g")],
        [ins(0, "A", k=1, v=3), ins(1, "B", k=1, v=1), FIRE, ("upd", 0, {"k": 0}), ins(2, "C", k=2, v=3), FIRE,
         ("del", 2), ("upd", 1, {"k": 0, "v": 3}), ins(3, "A", k=2, v=0), FIRE],
        LAZY_EAGER),
    # An accumulate re-fires a group no change touched (update, then delete
    # of an event fact of another group).
    "accumulate_refire_untouched_eager": Spec(
        [("a_sum", "acc")],
        [ins(0, "B", k=0, v=3), ins(1, "A", k=1, v=2), FIRE, ("upd", 0, {"v": 0}), ("del", 0), FIRE],
        [None, {"B": ("ts", None, None)}]),
    # The shared A-B join loses re-entered tuples for the longer rules on the
    # lazy path when two updates re-enter them, also into a grouped CE.
    "shared_join_reenter_two_updates": Spec(
        [("n_ab_c", "n"), ("j_abc", "j")],
        [ins(0, "B", k=1, v=0), ins(1, "A", k=1, v=1), ins(2, "C", k=2, v=2), ins(3, "A", k=1, v=1), FIRE,
         ("upd", 0, {"k": 2}), ("upd", 3, {"k": 2}), FIRE],
        [None]),
    "shared_join_reenter_subnet": Spec(
        [("t_ab_L", "t"), ("g_not_b_notc", "g")],
        [ins(0, "A", k=1, v=0), ins(1, "A", k=1, v=3), ins(2, "B", k=1, v=3), FIRE,
         ("upd", 2, {"k": 0}), ("upd", 0, {"k": 0}), FIRE],
        [None]),
    "shared_subnet_reenter": Spec(
        [("g_not_b_notc", "n"), ("g_ex_bc", "e")],
        [ins(0, "A", k=0, v=0), ins(1, "B", k=0, v=2), ins(2, "A", k=1, v=0), FIRE, ins(3, "C", k=0, v=1),
         ("upd", 2, {"k": 0}), ("upd", 3, {"k": 2}), FIRE, ("upd", 1, {"k": 2}), ("upd", 0, {"k": 2}), FIRE],
        [None]),
    # Truth maintenance on the eager path: a logical fact outlives its
    # support; a retraction made while flushing an insert is never reported;
    # a consumer fires on a logical fact that was already retracted.
    "logical_outlives_support_eager": Spec(
        [("t_ab_L", "t")],
        [ins(0, "B", k=0, v=1), ins(1, "A", k=0, v=0), FIRE, ("del", 1), ins(2, "B", k=0, v=2), FIRE],
        LAZY_EAGER),
    "logical_retraction_unreported_eager": Spec(
        [("t_ab_L", "t")],
        [ins(0, "B", k=2, v=3), ins(1, "A", k=2, v=0), FIRE, ("upd", 0, {"k": 0}), ins(2, "A", k=2, v=0), FIRE],
        LAZY_EAGER),
    "logical_dead_fact_fires_eager": Spec(
        [("t_L_c", "c"), ("t_ab_L", "t")],
        [ins(0, "B", k=2, v=3), ins(1, "A", k=2, v=0), FIRE, ("upd", 0, {"k": 0}), ins(2, "A", k=1, v=2),
         ins(3, "B", k=1, v=3), ins(4, "C", k=2, v=1), FIRE],
        LAZY_EAGER),
    # A join fires twice on one tuple in one fire: B left its alpha test and
    # came back in the previous batch, and both facts were then updated to
    # the values they already had (A an event type).
    "dup_firing_alpha_flip_eager": Spec(
        [("j_ab_lit", "r")],
        [ins(0, "A", k=1, v=2), ins(1, "A", k=1, v=3), ins(2, "B", k=1, v=2), ins(3, "A", k=1, v=0), FIRE,
         ("upd", 2, {"v": 0}), ("upd", 2, {"v": 2}), FIRE, ("upd", 0, {"k": 1}), ("upd", 2, {"k": 1}), FIRE],
        [None, {"A": ("ts", None, None)}]),
    # A shared not prefix over the same type (A is the largest of its k).
    "shared_self_not_eager": Spec(
        [("n_akv_a", "n"), ("n_akv_a_b", "nb")],
        [ins(0, "A", k=0, v=3), FIRE, ("upd", 0, {"v": 1}), ins(1, "A", k=0, v=0), ("upd", 1, {"v": 3}),
         ins(2, "B", k=0, v=0), FIRE],
        LAZY_EAGER),
    # A constrained not over the same type misses the blocker after the
    # blocker's key changed.
    "self_not_eager": Spec(
        [("n_akv_a", "r")],
        [ins(0, "A", k=1, v=1), FIRE, ins(1, "A", k=0, v=3), ins(2, "A", k=0, v=0), ("upd", 0, {"k": 0}), FIRE,
         ("upd", 1, {"k": 1}), FIRE],
        LAZY_EAGER),
    # Aggregations whose source has an alpha test lose (or keep) a fact that
    # left the test and came back within one batch.
    "accumulate_alpha_flip_eager": Spec(
        [("a_sum_top_lit", "r")],
        [ins(0, "B", k=1, v=1), FIRE, ("upd", 0, {"v": 0}), ("upd", 0, {"v": 1}), ins(1, "B", k=1, v=2), FIRE],
        LAZY_EAGER),
    "groupby_alpha_flip_eager": Spec(
        [("gb_max_lit", "r")],
        [FIRE, ins(0, "B", k=0, v=0), ("upd", 0, {"v": 3}), FIRE, ("upd", 0, {"v": 0}), ("upd", 0, {"v": 3}),
         ins(1, "B", k=0, v=2), ("upd", 0, {"v": 0}), FIRE],
        LAZY_EAGER),
    # The same constrained self-not on the lazy path.
    "self_not_lazy": Spec(
        [("n_akv_a", "r")],
        [ins(0, "A", k=1, v=0), ins(1, "A", k=1, v=2), ins(2, "A", k=0, v=2), FIRE, ("upd", 1, {"k": 0}), FIRE,
         ("upd", 0, {"v": 3, "k": 0}), ins(3, "A", k=0, v=3), FIRE, ("upd", 2, {"v": 1}), FIRE,
         ("upd", 3, {"k": 1}), FIRE],
        [None]),
    # A shared exists prefix on the eager path.
    "shared_exists_eager": Spec(
        [("e_ak_c_b", "eb"), ("e_ak_c", "e")],
        [ins(0, "A", k=1, v=0), ins(1, "C", k=1, v=2), FIRE, ("upd", 0, {"k": 0}), ins(2, "B", k=0, v=2), FIRE],
        LAZY_EAGER),
    # A shared unconstrained not prefix whose blocker is an event type, at
    # the first fire.
    "shared_not_first_fire_eager": Spec(
        [("n_a_c", "n"), ("n_a_c_b", "nb")],
        [ins(0, "A", k=0, v=2), ins(1, "B", k=1, v=3), ins(2, "C", k=1, v=2), FIRE],
        [None, {"C": ("ts", None, None)}]),
    # An exists re-fires a tuple whose blockers changed but never all went.
    "exists_refire_eager": Spec(
        [("e_ab_c", "e")],
        [ins(0, "B", k=0, v=3), ins(1, "A", k=2, v=0), FIRE, ins(2, "C", k=2, v=2), ("upd", 0, {"k": 2}), FIRE,
         ins(3, "C", k=2, v=1), ("upd", 2, {"k": 1}), ins(4, "C", k=1, v=1), FIRE],
        LAZY_EAGER),
    # A self join fires twice on one tuple: its second fact left the alpha
    # test and came back in the previous batch.
    "dup_self_join_alpha_flip_eager": Spec(
        [("j_aa", "r")],
        [ins(0, "A", k=0, v=3), ins(1, "A", k=1, v=2), FIRE, ("upd", 0, {"v": 1}), ("upd", 0, {"v": 3}),
         ("upd", 1, {"k": 0}), FIRE, ins(2, "A", k=0, v=2), ("upd", 0, {"v": 3}), FIRE],
        LAZY_EAGER),
    # A shared exists prefix on the lazy path.
    "shared_exists_lazy": Spec(
        [("e_ak_c", "e"), ("e_ak_c_b", "eb")],
        [ins(0, "A", k=1, v=1), FIRE, ins(1, "B", k=1, v=2), ins(2, "C", k=1, v=1), ("del", 1), FIRE,
         ("upd", 0, {"k": 0}), FIRE, ins(3, "B", k=0, v=3), ins(4, "C", k=0, v=0), FIRE],
        [None]),
    # A shared constrained not prefix on the lazy path.
    "shared_not_constrained_lazy": Spec(
        [("n_ak_c", "n"), ("n_ak_c_b", "nb")],
        [ins(0, "C", k=1, v=1), ins(1, "A", k=0, v=3), ins(2, "B", k=0, v=0), FIRE, ("upd", 0, {"k": 0}),
         ("del", 2), ins(3, "A", k=2, v=1), FIRE, ("upd", 3, {"k": 0}), FIRE, ins(4, "B", k=1, v=0),
         ("upd", 3, {"k": 1}), FIRE],
        [None]),
    # The shared A-B join loses a tuple that two updates re-enter, on both
    # paths (plain joins), and on the eager path into an exists.
    "shared_join_reenter_both_paths": Spec(
        [("j_ab", "j"), ("j_abc", "jj")],
        [ins(0, "A", k=0, v=3), ins(1, "A", k=0, v=3), ins(2, "B", k=0, v=2), ins(3, "C", k=0, v=3), FIRE,
         ("upd", 2, {"k": 1}), ("upd", 1, {"k": 1}), ins(4, "C", k=1, v=3), FIRE],
        LAZY_EAGER),
    # Eager: the exists rule's node still has the tuple's delete pending,
    # held out of it by the flush, when the shared join passes the tuple
    # back to it as a peer.
    "shared_join_reenter_exists_eager": Spec(
        [("j_abcd", "j"), ("e_ab_c", "e")],
        [ins(0, "A", k=0, v=1), ins(1, "C", k=1, v=0), ins(2, "B", k=0, v=0), FIRE, ("upd", 2, {"k": 1}),
         ins(3, "D", k=0, v=0), ("upd", 2, {"k": 0}), ins(4, "C", k=0, v=3), FIRE],
        LAZY_EAGER),
}


# --------------------------------------------------------------------------
# Clock sessions (clock.py): inserts carry "ts" (and "d"), ("adv", ms) moves
# the pseudo-clock, ("query",) asks the session's queries.


def clock(rules, ops, events, queries=()):
    return Spec(rules, ops, [events], compare=False, clock=True, queries=tuple(queries))


def ev(*types, exp=None, dur=None):
    return {t: ("ts", exp, dur) for t in types}


ADV = lambda ms: ("adv", ms)  # noqa: E731
QUERY = ("query",)

CLOCK_CASES = {
    # An equality join beside a temporal test keys on the field, not the
    # timestamps: in exists / not, and in a positive join after an update.
    "temporal_equality_exists": clock(
        [("te_before_k", "r")], [ins(0, "B", ts=4, k=0), ins(1, "A", ts=6, k=0), FIRE], ev("A", "B")),
    "temporal_equality_not": clock(
        [("tn_during_k", "r")], [ins(0, "B", ts=119, d=12, k=1), ins(1, "A", ts=121, k=1), FIRE],
        {**ev("A"), **ev("B", dur="d")}),
    "temporal_equality_join_update": clock(
        [("tjk_after0", "r")],
        [ins(0, "A", k=1, ts=3), ins(1, "A", k=1, ts=0), FIRE, ins(2, "B", k=1, ts=3), ("upd", 2, {"k": 0}), FIRE],
        ev("A", "B")),
    # An expired event with a queued activation: the fire ends, the event
    # is reported deleted.
    "expired_queued_activation_ends": clock(
        [("n_ak_c", "r")],
        [FIRE, ins(0, "A", ts=0, k=2), ADV(5), ins(1, "C", ts=5, k=2), ("upd", 0, {"k": 0}), FIRE],
        {**ev("A", exp=0), **ev("C")}),
    # A window keeps out what it evicted when a field it does not bind
    # changes (length and time windows).
    "window_length_keeps_out": clock(
        [("w_len1", "r")], [ins(0, "B", v=5, k=0), ins(1, "B", v=1, k=0), FIRE, ("upd", 0, {"k": 1}), FIRE], {}),
    "window_time_keeps_out": clock(
        [("w_time", "r")],
        [ins(0, "B", v=5, k=0, ts=0), FIRE, ADV(30), ins(1, "B", v=1, k=0, ts=30), FIRE, ("upd", 0, {"k": 1}), FIRE],
        ev("B", exp=1000)),
    # A duration update alone reaches an exists over a temporal pattern.
    "duration_update_exists": clock(
        [("te_before0", "r")], [ins(0, "A", ts=50), ins(1, "B", ts=0, d=10), FIRE, ("upd", 1, {"d": 45}), FIRE],
        {**ev("A"), **ev("B", dur="d")}),
    # Queries and ?query elements answer from the live facts after updates.
    "query_after_update": clock(
        [("q_edge", "r")],
        [ins(0, "E", src=0, dst=1), FIRE, QUERY, ("upd", 0, {"src": 3, "dst": 3}), QUERY,
         ins(1, "Ask", x=3), FIRE],
        {}, ("edge", "two")),
    # One timer of a shared temporal not wakes every rule that shares it,
    # also rules that share only the prefix.
    "shared_temporal_not_timer": clock(
        [("tn_after", "r0"), ("tn_after", "r1")], [ins(0, "A", ts=0), FIRE, ADV(10), FIRE, ADV(10), FIRE],
        {**ev("A", exp=1000), **ev("B")}),
    "prefix_shared_temporal_not_timer": clock(
        [("tn_after", "r0"), ("tn_after_c", "r1")], [ins(0, "A", ts=0), ins(1, "C", ts=0), FIRE, ADV(10), FIRE],
        {**ev("A", exp=1000), **ev("B")}),
    # A deleted blocker no longer blocks a temporal not.
    "deleted_blocker_temporal_not": clock(
        [("tn_after1", "r")], [FIRE, ins(0, "B", ts=3), FIRE, ("del", 0), FIRE, ins(1, "A", ts=0), ADV(20), FIRE],
        {**ev("A"), **ev("B", exp=1000)}),
    "expired_blocker_temporal_not": clock(
        [("tn_before0", "r")], [ins(0, "B", ts=0), FIRE, ADV(10), FIRE, ins(1, "A", ts=7), FIRE],
        {**ev("A", exp=1000), **ev("B", exp=5)}),
    # A temporal self-join pairs again after its last pattern emptied.
    "temporal_self_join_after_empty": clock(
        [("ts_aa_after_c", "r")],
        [ins(0, "A", ts=4), ins(1, "C", k=1), FIRE, ("del", 1), FIRE, ins(2, "A", ts=24), ins(3, "C", k=2), FIRE],
        ev("A")),
    # An event expired before the fire is gone for exists too.
    "expired_event_exists": clock(
        [("e_ak_c", "r")], [ins(0, "C", k=1, ts=0), FIRE, ins(1, "A", k=1), ADV(10), FIRE], ev("C", exp=3)),

    # Found by the model check.
    # A positive temporal join fires on a pair whose event expired before
    # the fire (the same join without the temporal test does not).
    "expired_temporal_join": clock(
        [("tj_before0", "r")], [FIRE, ins(0, "A", ts=5), ins(1, "B", ts=5), ADV(20), FIRE],
        {**ev("A", exp=5), **ev("B", exp=40)}),
    # A join fires on a pair whose event expired before the fire when the
    # event was updated before the clock passed its expiry.
    "expired_join_after_update": clock(
        [("j_ab_lit", "r")],
        [ins(0, "B", k=0, v=1, ts=5), ins(1, "A", k=0, ts=10), FIRE, ("upd", 0, {"v": 3}), ADV(21), FIRE],
        {**ev("A"), **ev("B", exp=15)}),
    # A blocker whose expiry passed still blocks a tuple that arrives before
    # the fire, which then never fires.
    "expired_blocker_blocks_arrival": clock(
        [("tn_before0", "r")], [ins(0, "B", ts=0), FIRE, ADV(1), ins(1, "A", ts=10), ADV(10), FIRE],
        {**ev("A", exp=40), **ev("B", exp=0)}),
    # Eager path: a ?query element sees a fact inserted after the asking
    # fact in the same batch, as the lazy path does.
    "query_element_late_fact_eager": clock(
        [("q_edge", "r")], [FIRE, ins(0, "Ask", x=1), ins(1, "E", src=1, dst=3), FIRE], ev("Ask"), ("edge",)),
    # An update of the anchor's duration alone is invisible to an exists
    # over a temporal pattern.
    "anchor_duration_update_exists": clock(
        [("te_after", "r")], [FIRE, ins(0, "B", ts=70), ins(1, "A", ts=57, d=5), ("upd", 1, {"d": 12}), FIRE],
        {**ev("A", exp=1000, dur="d"), **ev("B", exp=1000)}),
    # A not's timer released after its anchor expired joins the anchor
    # with a fact inserted after the expiry.
    "timer_join_after_expiry": clock(
        [("tn_after_c", "r")],
        [FIRE, ADV(50), ins(0, "C", ts=60), ins(1, "A", ts=70), ADV(50), ins(2, "C", ts=122), FIRE],
        {**ev("A"), **ev("B", exp=15), **ev("C")}),
    # After an update and a delete of an earlier A in the same batch, a
    # pair of a temporal join with an equality key survives an update of
    # the key that ends it.
    "temporal_key_update_after_churn": clock(
        [("tjk_after0", "r")],
        [ins(0, "A", k=1, v=0, ts=5, d=0), FIRE, ("upd", 0, {"k": 0}), ("del", 0),
         ins(1, "A", k=0, v=2, ts=5, d=12), ins(2, "B", k=0, v=0, ts=5, d=0), ("upd", 2, {"k": 1}), FIRE],
        {**ev("A", exp=0), **ev("B", exp=0)}),
}
CASES.update(CLOCK_CASES)
