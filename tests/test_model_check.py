"""Semantic model check: seeded random sessions over a pool of rule shapes,
each fire compared with a naive re-evaluation of the rules over the live
facts (see tests/model/driver.py for the invariant and how it is judged,
and tests/model/clock.py for sessions on the pseudo-clock).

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
from model.shapes import TEMPORAL_OPS, all_shapes

# (shape, path) pairs that still meet a known engine fault, with the faults.
# path is "lazy" (no event types), "eager" (an event type declared) or
# "agree" (lazy and eager runs compared). A session holding such a shape
# skips that path. Once a fault is fixed, drop its row from _FAULTS (and its
# cases from KNOWN_FAULTY_CASES); `scripts/model_check.py --known-report`
# tells which rows still fail.
_FAULTS: list = [
    # (label, paths, shapes). On the "clock" path (clock sessions, see
    # tests/model/clock.py) a shape name "~x" is no shape: it turns off the
    # judgement of behaviour x (clock.LENIENCIES) instead.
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


def _fault(prefix):
    """The label of the open fault whose label starts with prefix."""
    (label,) = [f[0] for f in _FAULTS if f[0].startswith(prefix)]
    return label


# Fixed sessions of the reported faults (tests/model/cases.py) that the
# engine still gets wrong. Each is expected to fail until its fault is fixed;
# a fixed one then passes unexpectedly and its entry must go.
KNOWN_FAULTY_CASES: dict = {
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_reported_fault_cases(name, request):
    if name in KNOWN_FAULTY_CASES and not os.environ.get("VARLOX_MODEL_ALL"):
        request.applymarker(pytest.mark.xfail(reason=KNOWN_FAULTY_CASES[name], strict=True))
    try:
        driver.run_spec(CASES[name])
    except driver.CheckFailure as e:
        pytest.fail(f"{e.message}\n--- script ---\n{driver.script(CASES[name], e)}", pytrace=False)
