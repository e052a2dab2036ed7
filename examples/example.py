"""A first look at varlox: what the installed module offers today."""

import varlox

print("varlox", varlox.__version__)
