"""The insert, update and delete roads keep the link and agenda flags current by
visiting only the rules a change reaches. With VARLO_LINK_CHECK set, each of
those passes is compared with a visit of every rule, and a rule the narrower
pass missed (one whose visit would have changed its flags) aborts the
process. Random model sessions (every rule shape, lazy and eager, with and
without the clock; shapes and behaviours of open faults left out as in the
model check) run here in a child process with the check on."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = """
import sys
sys.path.insert(0, {here!r})
from model import driver
from model.shapes import all_shapes
from test_model_check import KNOWN_FAULTY
for seed in range({start}, {start} + {count}):
    hit = driver.check_seed(seed, all_shapes(), known=KNOWN_FAULTY)
    if hit:
        print("seed", seed, "fails the model check")
print("done")
"""


def test_targeted_link_pass_matches_the_full_pass():
    env = dict(os.environ, VARLO_LINK_CHECK="1")
    code = CHILD.format(here=HERE, start=int(os.environ.get("VARLOX_MODEL_SEED", "0")), count=400)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.strip().endswith("done"), out.stdout[-2000:] + out.stderr[-2000:]
    assert "fails" not in out.stdout, out.stdout[-2000:]
