"""The module surface: registration order, class and function signatures,
run() and certification()."""

import inspect
import re

import pytest

import varlox
from varlox import _native

DRL = 'rule "big" when $p : P(x > 1) then insert(new Q($p.getX() * 10)); end'
SCHEMAS = {"Q": {"y": "i64"}}


def test_public_names_in_registration_order():
    names = [k for k in vars(_native) if not k.startswith("__") or k == "__version__"]
    assert names == [
        "Session", "Result", "Table", "run", "certification", "derive_with_columns", "derive_filter",
        "derive_haversine", "derive_pair_candidates", "derive_closing", "__version__",
    ]
    assert _native.__version__ == "0.4.57"
    assert not _native.__doc__
    for name in names[:-1]:
        assert getattr(varlox, name) is getattr(_native, name)


def test_signatures_and_docstrings():
    assert str(inspect.signature(varlox.Session)) == "(drl, facts=None, schemas=None, events=None)"
    assert not varlox.Session.__doc__ and not varlox.Result.__doc__
    assert str(inspect.signature(varlox.run)) == (
        "(drl, facts, fire_limit=100000, on_fire=None, schemas=None, events=None)"
    )
    assert varlox.run.__doc__ == (
        "One-call convenience: build a session from tables, fire, return the\n"
        'result. `varlo.run(drl, {"P": df})`.'
    )
    assert str(inspect.signature(varlox.certification)) == "()"
    methods = {
        "insert": "($self, type_name, data)",
        "insert_row": "($self, type_name, row)",
        "update": "($self, handle, **fields)",
        "advance": "($self, ms)",
        "query": "($self, name, *args)",
        "reset": "($self)",
        "why": "($self, handle)",
        "acc_sources": "($self, handle)",
        "justifications": "($self)",
        "delete": "($self, handle)",
        "fire": "($self, fire_limit=100000, on_fire=None)",
    }
    session_methods = [k for k in vars(varlox.Session) if not k.startswith("_")]
    assert session_methods == list(methods)
    for name, sig in methods.items():
        assert getattr(varlox.Session, name).__text_signature__ == sig
    assert varlox.Session.fire.__doc__.splitlines()[6] == (
        '"already mutably borrowed") — collect what you need and query'
    )
    assert varlox.Session.delete.__doc__ == "EXTERNAL delete by handle."
    assert varlox.Result.deleted_handles.__doc__.count("\n") == 5
    assert varlox.Result.facts.__doc__ == "Final working memory, one Arrow table per fact type."


def test_classes_without_constructor():
    for cls in (varlox.Result, varlox.Table):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    with pytest.raises(TypeError):
        type("Sub", (varlox.Session,), {})  # sessions are not subclassable


def test_run_end_to_end():
    res = varlox.run(DRL, {"P": {"x": [1, 2, 3]}}, schemas=SCHEMAS)
    assert isinstance(res, varlox.Result)
    assert res.fired == 2
    assert res.derived["Q"].to_pylist() == [{"handle": 3, "y": 20}, {"handle": 4, "y": 30}]
    # Positional form of every parameter.
    seen = []
    res = varlox.run(DRL, {"P": {"x": [5]}}, 10, lambda r, m: seen.append((r, m)), SCHEMAS, None)
    assert res.fired == 1 and seen == [("big", [("P", 0)])]


def test_run_with_empty_facts_builds_and_fires():
    res = varlox.run('rule r when $p : P(x > 0) then end', {}, schemas={"P": {"x": "i64"}})
    assert res.fired == 0 and list(res.facts) == ["P"] and len(res.facts["P"]) == 0
    res = varlox.run("", {})
    assert res.fired == 0 and res.facts == {} and len(res.firings) == 0


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((DRL, None), {}, TypeError, "facts"),
        ((DRL,), {}, TypeError, "facts"),
        ((DRL, [("P", {})]), {}, TypeError, "facts"),
        ((b"rule", {}), {}, TypeError, "drl"),
        ((DRL, {}), {"fire_limit": -1}, OverflowError, "fire_limit"),
        ((DRL, {}), {"fire_limit": 2**64}, OverflowError, "fire_limit"),
        ((DRL, {}), {"fire_limit": 1.5}, TypeError, "fire_limit"),
        ((DRL, {}), {"schemas": [1]}, TypeError, "schemas"),
        ((DRL, {}), {"events": "x"}, TypeError, "events"),
        (("rule", {}), {}, ValueError, "^engine error: DRL parse error: "),
    ],
)
def test_run_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        varlox.run(*args, **kwargs)


def test_run_fire_limit_checked_before_building():
    # A broken DRL would raise ValueError if anything were built.
    with pytest.raises(OverflowError):
        varlox.run("not drl at all", {"P": {"x": [1]}}, fire_limit=-1)


def test_run_propagates_observer_exception_and_fire_errors():
    class Stop(Exception):
        pass

    def obs(rule, matches):
        raise Stop(rule)

    with pytest.raises(Stop, match="big"):
        varlox.run(DRL, {"P": {"x": [2]}}, on_fire=obs, schemas=SCHEMAS)
    with pytest.raises(RuntimeError, match=r"^engine error: fire limit 1 reached"):
        varlox.run(DRL, {"P": {"x": [2, 3]}}, fire_limit=1, schemas=SCHEMAS)


def test_certification_is_truthful():
    a, b = varlox.certification(), varlox.certification()
    assert a == b and a is not b
    assert list(a) == [
        "oracle", "engine_version", "corpus_baseline", "corpus_probes", "corpus_regressions",
        "quarantine_xfail", "commit", "scope",
    ]
    assert a["engine_version"] == varlox.__version__
    # No differential corpus backs this build: it claims none.
    for k in ("corpus_baseline", "corpus_probes", "corpus_regressions", "quarantine_xfail"):
        assert a[k] == 0
    assert re.fullmatch(r"[0-9a-f]{7}|unknown", a["commit"])
    for k in ("oracle", "scope"):
        assert isinstance(a[k], str) and a[k]
        assert re.search(r"\bno\b|\bnot\b|uncertified", a[k])
    doc = varlox.certification.__doc__
    assert "not differentially certified" in doc
