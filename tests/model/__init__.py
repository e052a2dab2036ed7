"""Semantic model check: a naive evaluator of rule conditions and a seeded
random driver that compares every fire of a session with it."""
