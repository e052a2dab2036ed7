"""Rules share a node only when their patterns are the same: a text literal
that spells the separators of the engine's sharing keys changes nothing."""

import pytest

import varlox

SCHEMAS = {"S": {"x": "i64", "y": "i64", "s": "String"}}


def fired(drl, rows):
    s = varlox.Session(drl, {"S": {k: [r[k] for r in rows] for k in ("x", "y", "s")}}, schemas=SCHEMAS)
    seen = []
    s.fire(on_fire=lambda rule, matches: seen.append(rule))
    return sorted(seen)


@pytest.mark.parametrize(
    "a, b, row",
    [
        ('S(s contains "a;0EqI64(1)")', 'S(s contains "a", x == 1)', {"x": 1, "y": 0, "s": "a"}),
        ('S(s matches "a;0EqI64(1)")', 'S(s matches "a", x == 1)', {"x": 1, "y": 0, "s": "a"}),
        ('S(s contains "ag2cb" || x == 2)', 'S(s contains "a" || s contains "b" || x == 2)', {"x": 1, "y": 0, "s": "b"}),
        # Equality literals are shared by the constraints before them: 5.7
        # on an integer field must not take the 5 of another text's pattern.
        ('S(s contains "a;1|Eq|I64(1)", x == 5)', 'S(s contains "a", y == 1, x == 5.7)', {"x": 5, "y": 1, "s": "a"}),
    ],
)
def test_a_text_literal_cannot_forge_a_shared_node(a, b, row):
    rule_a, rule_b = f"rule a when {a} then end\n", f"rule b when {b} then end\n"
    alone = fired(rule_a, [row]) + fired(rule_b, [row])
    assert fired(rule_a + rule_b, [row]) == alone
    assert fired(rule_b + rule_a, [row]) == alone
