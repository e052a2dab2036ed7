"""Sessions under memory pressure: each case runs in a child interpreter
whose address space is capped a few hundred megabytes above what it uses
once set up, so that running out of memory is certain and cannot take the
test process with it."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the address space via /proc")

PRELUDE = """
import resource
import varlox

def cap(budget):
    # The address space in use now plus `budget` bytes.
    with open("/proc/self/status") as f:
        used = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + budget, used + budget))

def raises(exc, call):
    try:
        call()
    except exc as e:
        return str(e)
    raise AssertionError(f"no {exc.__name__}")

MB = 1 << 20
"""


def run_capped(body):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    code = PRELUDE + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    # A C++ exception escaping a destructor ends the child with SIGABRT.
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


REFUSED = (
    "engine error: the engine is unusable: its last fire ran out of memory midway, which left working memory "
    "half-changed; reset() the session (its facts are cleared) or build a new one"
)


def test_a_session_with_unread_tables_is_reset_and_freed_under_the_cap():
    # Four 80 MB strings fit under the cap; the result table that would copy
    # them does not. The fire must not change the store before it has
    # built them, so it refuses; the reset and the freeing must go through.
    lines = run_capped(
        """
        s = varlox.Session('rule "r" when S() then end', schemas={"S": {"s": "String"}})
        cap(500 * MB)

        def fill():
            for i in range(4):
                s.insert_row("S", {"s": str(i) * (80 * MB)})

        fill()
        res = s.fire()
        print(raises(MemoryError, s.fire))
        s.reset()
        print(raises(MemoryError, lambda: res.facts["S"]))
        print(raises(MemoryError, lambda: res.firings))

        # The reset freed the facts: the same work fits again.
        fill()
        res = s.fire()
        print(res.fired)
        del s
        print(raises(MemoryError, lambda: res.facts["S"]))
        """
    )
    lost = "out of memory building this table before its session changed or went away; the table is lost"
    assert lines == [
        "the fire ran out of memory building the unread tables of an earlier result (they are built before the "
        "session changes); the session keeps its state: drop that result to fire without them",
        lost,
        lost,
        "4",
        lost,
    ]


def test_a_fire_that_runs_out_of_memory_leaves_only_reset():
    # A cross join of 20,000 x 20,000 facts: its matches fill the cap long
    # before the first firing.
    lines = run_capped(
        """
        drl = 'rule "x" when A($a : v) B($b : v) then end\\nquery q() A() end'
        n = 20_000
        s = varlox.Session(drl, {"A": {"v": list(range(n))}, "B": {"v": list(range(n))}})
        cap(300 * MB)
        print(raises(MemoryError, lambda: s.fire(fire_limit=10**9)))
        calls = [
            lambda: s.fire(fire_limit=10**9),
            lambda: s.insert_row("A", {"v": 1}),
            lambda: s.insert("A", {"v": [1]}),
            lambda: s.delete(0),
            lambda: s.update(0, v=2),
            lambda: s.advance(1),
            lambda: s.query("q"),
            lambda: s.why(0),
            lambda: s.acc_sources(0),
            lambda: s.justifications(),
        ]
        print(len({raises(RuntimeError, call) for call in calls}), raises(RuntimeError, calls[0]))
        s.reset()
        s.insert("A", {"v": list(range(300))})
        s.insert("B", {"v": list(range(300))})
        print(s.fire(fire_limit=10**9).fired)
        """
    )
    assert lines == [
        "the fire ran out of memory midway, leaving working memory half-changed; the session now accepts only "
        "reset(), which clears its facts",
        "1 " + REFUSED,
        "90000",
    ]
