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
from model.shapes import all_shapes

# (shape, path) pairs that still meet a known engine fault, with the fault.
# path is "lazy" (no event types), "eager" (an event type declared) or
# "agree" (lazy and eager runs compared). A session holding such a shape
# skips that path. Remove an entry once its fault is fixed (the check then
# covers it again).
KNOWN_FAULTY = {}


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
