"""varlox: a forward-chaining production-rule engine over columnar tables."""

from . import _native
from ._native import *  # noqa: F401,F403

__version__ = _native.__version__
