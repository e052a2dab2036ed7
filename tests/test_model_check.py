"""Semantic model check: seeded random sessions over a pool of rule shapes,
each fire compared with a naive re-evaluation of the rules over the live
facts (see tests/model/driver.py for the invariant and how it is judged).

Runs for VARLOX_MODEL_SECONDS seconds (default 60) from seed
VARLOX_MODEL_SEED (default 0). Shapes with a known engine fault are left out
(KNOWN_FAULTY below) so the suite stays green; VARLOX_MODEL_ALL=1 includes
them. A failure prints the seed and a minimal script that replays it.
For longer runs: python3 scripts/model_check.py --minutes N.
"""

import os
import time

import pytest

from model import driver
from model.cases import CASES
from model.shapes import all_shapes

# (shape, path) pairs that still meet a known engine fault, with the faults.
# path is "lazy" (no event types), "eager" (an event type declared) or
# "agree" (lazy and eager runs compared). A session holding such a shape
# skips that path. Once a fault is fixed, drop its row from _FAULTS (and its
# cases from KNOWN_FAULTY_CASES); `scripts/model_check.py --known-report`
# tells which rows still fail.
F1 = "issue 19 fault 1: unconstrained not on the eager path loses the blocker's pending insert"
F2 = "issue 19 fault 2: exists on the eager path fires without a blocker"
F3 = "issue 19 fault 3: stale join tuples on the eager path"
F4 = "issue 19 fault 4: shared not prefix on the eager path"
F5 = "issue 19 fault 5: shared not prefix on the lazy path"
F8 = "issue 19 fault 8: a shared join loses a re-entered tuple for the longer rule"
N_ALPHA = "eager: an update that leaves an alpha test and comes back within one batch (missed, late or duplicate firings)"
N_NOT = "eager: a constrained not misses a blocker whose join key changed"
N_EXISTS = "eager: exists re-fires a tuple whose blockers changed but never all went"
N_SELF_NOT = "lazy: a constrained not over the rule's own type misses a blocker"
N_SUBNET = "eager: grouped not/exists refire or lose tuples when the batch changes their members"
N_TMS = "eager: logical facts outlive their support, and retractions in a flush go unreported"
# Rules extending the shared A-B join: joins, not, exists, and the grouped
# CEs whose first member is that join.
_AB = ("j_abc", "j_abcd", "j_ab_lit_c", "j_ab_cmp_c", "n_ab_c", "n_ab_c_d", "e_ab_c", "g_not_bc", "g_ex_bc",
       "g_ex_bc_d", "g_not_bc_d", "g_not_b_notc", "g_not_bcd")
_FAULTS = [
    # (label, paths, shapes)
    (F1, ("eager",), ("n_a_c", "n_a_c_b")),
    (F2, ("eager",), ("e_a_c", "e_ak_c", "e_ak_c_b", "e_ab_c")),
    (F3, ("eager",), ("j_abc", "j_abcd", "j_ab_cmp_c", "j_ab_lit_c")),
    (F4, ("eager",), ("n_ak_c_b", "n_ab_c_d", "n_akv_a_b", "e_ak_c_b")),
    (F5, ("lazy",), ("n_a_c_b", "e_ak_c_b", "n_ak_c_b")),
    (F8, ("lazy", "eager"), _AB),
    (N_ALPHA, ("eager",), ("e_c", "j_ab_lit", "j_ab_notin", "j_a_in_b", "j_aa")),
    (N_NOT, ("eager",), ("n_akv_a", "n_akv_a_b")),
    (N_SELF_NOT, ("lazy",), ("n_akv_a", "n_akv_a_b")),
    (N_EXISTS, ("eager",), ("e_ak_c", "e_ab_c")),
    (N_SUBNET, ("eager",), ("g_not_bc", "g_ex_bc", "g_ex_bc_d", "g_not_bc_d", "g_not_b_notc", "g_not_bw_c",
                            "g_not_bcd", "g_ex_bc_top")),
    (N_TMS, ("eager",), ("t_ab_L", "t_L", "t_L_c")),
]


def known_faulty(faults):
    """(shape, path) -> the labels of the faults that hit it."""
    out = {}
    for label, paths, shapes in faults:
        for s in shapes:
            for p in paths:
                out[(s, p)] = out.get((s, p), ()) + (label,)
    return out


KNOWN_FAULTY = known_faulty(_FAULTS)


def _known():
    return {} if os.environ.get("VARLOX_MODEL_ALL") else KNOWN_FAULTY


def test_model_check():
    budget = float(os.environ.get("VARLOX_MODEL_SECONDS", "60"))
    seed = int(os.environ.get("VARLOX_MODEL_SEED", "0"))
    deadline = time.monotonic() + budget
    sessions = 0
    while time.monotonic() < deadline:
        hit = driver.check_seed(seed, all_shapes(), known=_known())
        if hit:
            spec, failure = hit
            pytest.fail(driver.report(seed, spec, failure), pytrace=False)
        seed += 1
        sessions += 1
    assert sessions > 0


# Fixed sessions of the reported faults (tests/model/cases.py) that the
# engine still gets wrong. Each is expected to fail until its fault is fixed;
# a fixed one then passes unexpectedly and its entry must go.
KNOWN_FAULTY_CASES = {
    "not_eager": F1,
    "exists_eager": F2,
    "stale_join_eager": F3,
    "shared_not_event_blocker": F4,
    "shared_not_lazy": F5,
    "shared_join_reenter": F8,
    "not_eager_first_fire": F1,
    "shared_not_eager": F4,
    "exists_alpha_flip_eager": N_ALPHA,
    "exists_alpha_flip_refire_eager": N_ALPHA,
    "subnet_exists_refire_eager": N_SUBNET,
    "subnet_not_refire_eager": N_SUBNET,
    "shared_join_reenter_two_updates": F8,
    "shared_join_reenter_subnet": F8,
    "shared_subnet_reenter": F8,
    "logical_outlives_support_eager": N_TMS,
    "logical_retraction_unreported_eager": N_TMS,
    "logical_dead_fact_fires_eager": N_TMS,
    "dup_firing_alpha_flip_eager": N_ALPHA,
    "shared_self_not_eager": F4,
    "self_not_eager": N_NOT,
    "self_not_lazy": N_SELF_NOT,
    "shared_exists_eager": F4,
    "exists_refire_eager": N_EXISTS,
    "dup_self_join_alpha_flip_eager": N_ALPHA,
    "shared_exists_lazy": F5,
    "shared_not_constrained_lazy": F5,
    "shared_join_reenter_both_paths": F8,
    "shared_join_reenter_exists_eager": F8,
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_reported_fault_cases(name, request):
    if name in KNOWN_FAULTY_CASES and not os.environ.get("VARLOX_MODEL_ALL"):
        request.applymarker(pytest.mark.xfail(reason=KNOWN_FAULTY_CASES[name], strict=True))
    try:
        driver.run_spec(CASES[name])
    except driver.CheckFailure as e:
        pytest.fail(f"{e.message}\n--- script ---\n{driver.script(CASES[name], e)}", pytrace=False)
