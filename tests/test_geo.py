"""The geographic helpers: haversine distances, candidate pairs within a
radius and closing flags, with their figures, row orders and refusals."""

import decimal
import math

import pytest

from varlox import _native

pa = pytest.importorskip("pyarrow")

NAN = float("nan")


def coords(*rows):
    cols = ("lat1", "lon1", "lat2", "lon2")
    return {c: [float(r[i]) for r in rows] for i, c in enumerate(cols)}


# ---- derive_haversine ---------------------------------------------------------


@pytest.mark.parametrize(
    "row,metres",
    [
        ((12.5, 7.0, 12.5, 7.0), 0),
        ((0, 0, 1, 0), 111195),
        ((52.52, 13.405, 48.8566, 2.3522), 877463),
        ((0, 0, 0, 180), 20015087),
        ((30, 0, -30, 180), 20015087),  # sqrt(a) rounds above 1 here
        ((0, 0, 0, 540), 20015087),  # no range limit on coordinates
    ],
)
def test_haversine_figures(row, metres):
    assert _native.derive_haversine(coords(row)).to_pylist()[0]["dist_m"] == metres


def test_haversine_output_shape_and_inputs():
    data = pa.table({**coords((0, 0, 1, 0), (52.52, 13.405, 48.8566, 2.3522)), "name": ["a", "b"], "n": [1, 2]})
    t = pa.table(_native.derive_haversine(data, out="d"))
    t.validate(full=True)
    assert t.schema.names == ["lat1", "lon1", "lat2", "lon2", "name", "n", "d"]
    assert t.schema.types[-1] == pa.int64()
    assert not any(f.nullable for f in t.schema)
    assert t.column("name").to_pylist() == ["a", "b"]
    assert t.column("d").to_pylist() == [111195, 877463]

    empty = _native.derive_haversine(data.slice(0, 0))
    assert len(empty) == 0 and pa.table(empty).schema.names[-1] == "dist_m"

    ints = {"a": [0, 52], "b": [0, 13], "c": [1, 48], "d": [0, 2]}
    floats = {k: [float(x) for x in v] for k, v in ints.items()}
    kw = dict(lat1="a", lon1="b", lat2="c", lon2="d")
    got_i = _native.derive_haversine(ints, **kw).to_pylist()
    got_f = _native.derive_haversine(floats, **kw).to_pylist()
    assert [r["dist_m"] for r in got_i] == [r["dist_m"] for r in got_f]
    assert pa.table(_native.derive_haversine(ints, **kw)).schema.field("a").type == pa.int64()


HAVERSINE_ERRORS = [
    # (data, kwargs, exception, message)
    (coords((NAN, 0, 1, 0)), {}, ValueError,
     "derive.haversine.lat1: non-finite coordinate (NaN/inf) at row 0 — coordinates are outside the kernel "
     "contract; drop or fill them first"),
    (coords((0, 0, 1, 0), (0, 0, 1, 0), (0, 0, 1, 0), (0, math.inf, 1, 0)), {}, ValueError,
     "derive.haversine.lon1: non-finite coordinate (NaN/inf) at row 3"),
    ({**coords((0, 0, 1, 0)), "lat2": ["x"]}, {}, TypeError,
     'derive.haversine.lat2: expected a numeric column, got Str("x")'),
    (coords((0, 0, 1, 0)), {"lat1": "LAT1"}, ValueError,
     'derive.haversine: missing column "LAT1" (columns: lat1, lon1, lat2, lon2)'),
    # The output collision is reported before any coordinate column is read.
    ({"lat1": ["x"]}, {"out": "lat1"}, ValueError,
     'derive.haversine: output column "lat1" already exists in the input — pass out=...'),
    # A decimal column is refused when the output is built, after the
    # coordinates (so a missing coordinate is reported first).
    (pa.table({**coords((0, 0, 1, 0)), "p": pa.array([decimal.Decimal("1.5")], pa.decimal128(5, 1))}), {},
     TypeError, "derive.haversine.p: decimal columns are outside the derive v1 subset — cast first"),
    (pa.table({**coords((0, 0, 1, 0)), "p": pa.array([decimal.Decimal("1.5")], pa.decimal128(5, 1))}),
     {"lat1": "nope"}, ValueError, 'derive.haversine: missing column "nope"'),
]


@pytest.mark.parametrize("data,kw,exc,text", HAVERSINE_ERRORS, ids=range(len(HAVERSINE_ERRORS)))
def test_haversine_refusals(data, kw, exc, text):
    with pytest.raises(exc) as e:
        _native.derive_haversine(data, **kw)
    assert str(e.value).startswith(text), str(e.value)


def test_argument_kinds():
    with pytest.raises(TypeError):
        _native.derive_haversine(coords((0, 0, 1, 0)), lat1=1)
    with pytest.raises(TypeError):
        _native.derive_haversine()
    with pytest.raises(TypeError):
        _native.derive_pair_candidates({"id": [1], "lat": [0.0], "lon": [0.0]}, radius_m="far")
    with pytest.raises(TypeError):
        _native.derive_closing([], 0, {"key": ["a"], "dist_m": [1.0]})
    with pytest.raises(OverflowError):
        _native.derive_closing({}, 2**63, {"key": ["a"], "dist_m": [1.0]})


# ---- derive_pair_candidates ---------------------------------------------------


def pairs(rows, **kw):
    data = {"id": [r[0] for r in rows], "lat": [float(r[1]) for r in rows], "lon": [float(r[2]) for r in rows]}
    return [(r["id_a"], r["id_b"]) for r in _native.derive_pair_candidates(data, **kw).to_pylist()]


@pytest.mark.parametrize(
    "a,b,candidate",
    [
        ((0, 0), (0, 0.2), True),
        ((0, 0), (0, 0.23), False),
        ((0, 179.9), (0, -179.9), True),  # wrapped difference 0.2 degrees
        ((0, 0), (0.3, 0), False),  # latitude band
        ((60, 0), (60, 0.44), True),  # the cap widens as 1 / cos M
        ((60, 0), (60, 0.46), False),
        ((89.9, 0), (89.9, 180), True),  # over the pole
        ((-89.99, 10), (-89.99, -170), True),
    ],
)
def test_pair_candidate_cases(a, b, candidate):
    assert pairs([(1, *a), (2, *b)]) == ([(1, 2)] if candidate else [])
    assert pairs([(2, *a), (1, *b)]) == ([(1, 2)] if candidate else [])


def test_pair_order_orientation_and_output():
    # Ids 3, 1, 2 in row order, all within range: row 1 with row 0, row 1
    # with row 2, row 2 with row 0.
    rows = [(3, 0, 0), (1, 0, 0.01), (2, 0, 0.02)]
    assert pairs(rows) == [(1, 3), (1, 2), (2, 3)]
    t = _native.derive_pair_candidates(
        {"pid": [3, 1, 2], "y": [0, 0, 0], "x": [0.0, 0.01, 0.02], "other": ["u"] * 3},
        id="pid", lat="y", lon="x",
    )
    at = pa.table(t)
    at.validate(full=True)
    assert at.schema.names == ["pid_a", "y_a", "x_a", "pid_b", "y_b", "x_b", "key"]
    assert at.schema.types == [pa.int64(), pa.float64(), pa.float64()] * 2 + [pa.string()]
    assert not any(f.nullable for f in at.schema)
    assert at.to_pylist()[0] == {"pid_a": 1, "y_a": 0.0, "x_a": 0.01, "pid_b": 3, "y_b": 0.0, "x_b": 0.0, "key": "1|3"}

    # String ids compare byte-wise: "10" < "9"; equal ids never pair.
    s = _native.derive_pair_candidates({"id": ["9", "10", "10"], "lat": [0.0] * 3, "lon": [0.0] * 3}).to_pylist()
    assert [(r["id_a"], r["id_b"], r["key"]) for r in s] == [("10", "9", "10|9"), ("10", "9", "10|9")]


def test_pair_edge_inputs():
    for rows in ([], [(1, 0, 0)]):
        data = pa.table({"id": pa.array([r[0] for r in rows], pa.int64()),
                         "lat": pa.array([float(r[1]) for r in rows], pa.float64()),
                         "lon": pa.array([float(r[2]) for r in rows], pa.float64())})
        t = pa.table(_native.derive_pair_candidates(data))
        assert t.num_rows == 0 and t.num_columns == 7
    far = [(1, 0, 0), (2, 50, 100), (3, -80, -100)]
    assert pairs(far, radius_m=NAN) == [(1, 2), (1, 3), (2, 3)]  # no comparison with NaN holds
    assert pairs([(1, 0, 0), (2, 0, 0)], radius_m=-0.00001) == []  # theta below -epsilon
    assert pairs([(1, 0, 0), (2, 0, 0)], radius_m=0) == [(1, 2)]
    assert pairs(far, radius_m=2.1e7) == [(1, 2), (1, 3), (2, 3)]  # half the circumference
    # A decimal column the search does not use is no error.
    dec = pa.table({"id": [1, 2], "lat": [0.0, 0.0], "lon": [0.0, 0.1],
                    "p": pa.array([decimal.Decimal(1)] * 2, pa.decimal128(3, 0))})
    assert len(_native.derive_pair_candidates(dec)) == 1


PAIR_ERRORS = [
    ({"id": [1.0], "lat": [0.0], "lon": [0.0]}, TypeError,
     "derive.pair_candidates.id: id column must be utf8 or int64, got F64"),
    # The id column is typed before the coordinates are looked at.
    ({"id": [True], "lat": ["x"]}, TypeError, "derive.pair_candidates.id: id column must be utf8 or int64, got Bool"),
    ({"id": [1, 2], "lat": [0.0, NAN], "lon": [0.0, 0.0]}, ValueError,
     "derive.pair_candidates.lat: non-finite coordinate (NaN/inf) at row 1"),
    ({"id": [1], "lat": [0.0]}, ValueError, 'derive.pair_candidates: missing column "lon" (columns: id, lat)'),
]


@pytest.mark.parametrize("data,exc,text", PAIR_ERRORS, ids=range(len(PAIR_ERRORS)))
def test_pair_refusals(data, exc, text):
    with pytest.raises(exc) as e:
        _native.derive_pair_candidates(data)
    assert str(e.value).startswith(text), str(e.value)


def test_pairs_are_complete_against_exact_distances():
    # Every pair within the radius by the exact distance is a candidate.
    import random

    rng = random.Random(7)
    n = 400
    lat = [rng.uniform(-1, 1) + (85 if i % 3 == 0 else 0) for i in range(n)]
    lon = [rng.uniform(178, 182) for i in range(n)]
    got = set(pairs(list(zip(range(n), lat, lon)), radius_m=40000))
    a = [(i, j) for i in range(n) for j in range(n) if i < j]
    dist = _native.derive_haversine(
        {"lat1": [lat[i] for i, _ in a], "lon1": [lon[i] for i, _ in a],
         "lat2": [lat[j] for _, j in a], "lon2": [lon[j] for _, j in a]}
    ).to_pylist()
    within = {p for p, r in zip(a, dist) if r["dist_m"] <= 39999}
    assert within and within <= got


def test_millions_of_pairs_column_by_column():
    # A cluster where every pair is a candidate: millions of output rows,
    # written in several ranges. Shuffled ids, as integers and as texts
    # (which order differently), so that the runs differ in length.
    np = pytest.importorskip("numpy")
    pc = pytest.importorskip("pyarrow.compute")
    rng = np.random.default_rng(5)
    n = 3000
    int_ids = rng.permutation(n).astype(np.int64) * 1000 - 7
    for ids in (pa.array(int_ids), pa.array(int_ids.astype(str))):
        data = pa.table({"id": ids, "lat": rng.uniform(10, 10.05, n), "lon": rng.uniform(20, 20.05, n)})
        rank = np.argsort(np.argsort(np.asarray(ids.to_pylist())))  # distinct ids; texts by code point
        a, b = np.nonzero(rank[:, None] < rank[None, :])  # the a-major visit
        got = pa.table(_native.derive_pair_candidates(data))
        assert got.num_rows == len(a) == n * (n - 1) // 2
        texts = pc.cast(ids, pa.string())
        want = {f"{c}_{s}": data[c].take(rows) for c in ("id", "lat", "lon") for s, rows in (("a", a), ("b", b))}
        want["key"] = pc.binary_join_element_wise(texts.take(a), texts.take(b), "|")
        for name, column in want.items():
            assert got.column(name).equals(pa.chunked_array([column]) if isinstance(column, pa.Array) else column), name
        got.validate(full=True)


# ---- derive_closing -----------------------------------------------------------


def closing(state, ts, keys, dists, **kw):
    t = _native.derive_closing(state, ts, {"key": keys, "dist_m": dists}, **kw)
    return [r["closing"] for r in t.to_pylist()]


def test_closing_flags_and_state():
    state = {"a": (120.0, 99000), "c": (120.0, 99000)}
    assert closing(state, 100000, ["a", "c", "new", "twice", "twice"], [100, 120, 5, 50, 40]) == [
        True, False, False, False, True]
    assert state == {"a": (100, 100000), "c": (120, 100000), "new": (5, 100000), "twice": (40, 100000)}
    assert all(type(v[0]) is int for v in state.values())  # an integer column stores ints
    assert closing(state, 100001, ["a"], [99.5]) == [True]
    assert state["a"] == (99.5, 100001) and type(state["a"][0]) is float


def test_closing_sweep():
    state = {"stay": (1.0, 40000), "go": (1.0, 39999)}
    t = _native.derive_closing(state, 100000, pa.table({"key": pa.array([], pa.string()),
                                                        "dist_m": pa.array([], pa.float64())}))
    assert len(t) == 0 and pa.table(t).schema.names == ["key", "dist_m", "closing"]
    assert pa.table(t).schema.field("closing").type == pa.bool_()
    assert state == {"stay": (1.0, 40000)}
    # An expired entry is gone before the rows read the state.
    state = {"k": (500.0, 0)}
    assert closing(state, 70000, ["k"], [10.0]) == [False]
    # A negative ttl removes every entry.
    state = {"x": (1.0, 5), "y": (1.0, 5)}
    assert closing(state, 5, ["z", "x"], [1.0, 0.5], ttl_ms=-1) == [False, False]
    assert state == {"z": (1.0, 5), "x": (0.5, 5)}


CLOSING_ERRORS = [
    # (state, data, exception, message)
    ({"x": (1.0, 100001)}, {"key": ["a"], "dist_m": [1.0]}, ValueError,
     "derive.closing: epoch ts went backwards (state holds t=100001 > ts=100000) — epochs must be monotonic; "
     "rebuild the state for out-of-order replay"),
    ({"x": [1.0, 5]}, {"key": ["a"], "dist_m": [1.0]}, ValueError,
     "derive.closing: state values must be (dist, epoch_ts) tuples"),
    ({"x": (1.0, 5, 6)}, {"key": ["a"], "dist_m": [1.0]}, ValueError, "derive.closing: state values must be"),
    ({"x": ("far", 5)}, {"key": ["a"], "dist_m": [1.0]}, ValueError, "derive.closing: state values must be"),
    ({}, {"key": [1], "dist_m": [1.0]}, TypeError, "derive.closing.key: key column must be utf8, got I64"),
    ({}, {"key": ["a"], "dist_m": ["x"]}, TypeError, 'derive.closing.dist_m: expected a numeric column, got Str("x")'),
    ({}, {"key": ["a"], "closing": [1.0]}, ValueError, 'derive.closing: output column "closing" already exists'),
    ({}, {"key": ["a"]}, ValueError, 'derive.closing: missing column "dist_m" (columns: key)'),
]


@pytest.mark.parametrize("state,data,exc,text", CLOSING_ERRORS, ids=range(len(CLOSING_ERRORS)))
def test_closing_refusals_leave_the_state_alone(state, data, exc, text):
    state = {**state, "old": (3.0, 1)}  # expired at ts=100000
    before = dict(state)
    with pytest.raises(exc) as e:
        _native.derive_closing(state, 100000, data)
    assert str(e.value).startswith(text), str(e.value)
    assert state == before


def test_closing_nan_distance_and_decimal_column():
    state = {"a": (5.0, 0)}
    assert closing(state, 1, ["a", "a"], [NAN, 1.0]) == [False, False]  # comparisons with NaN are false
    state = {"a": (5.0, 0)}
    data = pa.table({"key": ["a"], "dist_m": [1.0], "p": pa.array([decimal.Decimal(1)], pa.decimal128(3, 0))})
    with pytest.raises(TypeError, match="^derive.closing.p: decimal columns are outside"):
        _native.derive_closing(state, 1, data)
    assert state == {"a": (5.0, 0)}


# ---- user code running inside the helpers -------------------------------------


class Sneaky:
    """A number whose conversion hook changes the containers being read."""

    def __init__(self, value, victim):
        self.value, self.victim = value, victim

    def __float__(self):
        self.victim.clear()
        return float(self.value)

    def __index__(self):
        self.victim.clear()
        return int(self.value)


def test_hooks_that_change_the_input_cannot_break_the_ingest():
    col = [0.0, 0.0, 0.0]
    data = {"lat1": col, "lon1": [0.0] * 3, "lat2": [1.0] * 3, "lon2": [0.0] * 3}
    col[0] = Sneaky(0, col)  # empties its own list
    data["lon1"][1] = Sneaky(0, data)  # empties the dict
    t = _native.derive_haversine(data)
    assert [r["dist_m"] for r in t.to_pylist()] == [111195] * 3


def test_hooks_that_change_the_state_cannot_break_closing():
    state = {}
    state["a"] = (Sneaky(9.0, state), 0)
    state["b"] = (1.0, 0)
    t = _native.derive_closing(state, 1, {"key": ["a", "b"], "dist_m": [1.0, 2.0]})
    assert len(t) == 2
    assert state["a"] == (1.0, 1) and state["b"] == (2.0, 1)


# ---- derive_pair_candidates against a model of its rules ----------------------

EARTH_R = 6371000.0
DEG = 0.017453292519943295
HALF_PI = 1.5707963267948966


def fmin(x, y):
    return y if x != x else x if y != y else min(x, y)


def model_pairs(ids, lat, lon, radius_m):
    """The candidate rules pair by pair over the full a-major visit, in the
    same double arithmetic: the row pairs (a, b)."""
    theta = radius_m / EARTH_R
    t = 1e-12 + theta
    s_theta = math.sin(theta)
    phi = [x * DEG for x in lat]
    out = []
    for a in range(len(ids)):
        for b in range(len(ids)):
            if not ids[a] < ids[b]:
                continue
            pa, pb = phi[a], phi[b]
            if abs(pa - pb) > t:
                continue
            x = (HALF_PI - pa) + (HALF_PI - pb)
            y = (pa + HALF_PI) + (pb + HALF_PI)
            m = max(abs(pa), abs(pb))
            if not fmin(x, y) > t or not HALF_PI > theta + m:
                out.append((a, b))
                continue
            d = math.fmod(abs(lon[a] - lon[b]), 360.0)
            w = min(d, 360.0 - d) * DEG
            if not w > math.asin(fmin(s_theta / math.cos(m), 1.0)) + 1e-12:
                out.append((a, b))
    return out


def cloud(rng, n, lat_lo, lat_hi, lon_lo, lon_hi):
    return [rng.uniform(lat_lo, lat_hi) for _ in range(n)], [rng.uniform(lon_lo, lon_hi) for _ in range(n)]


PAIR_CLOUDS = [
    # (what, latitude range, longitude range, radii in metres)
    ("mid latitudes", (44, 46), (9, 12), [25000.0, 0.0, 60000.0]),
    ("over the antimeridian", (-1, 1), (179, 181), [25000.0, 80000.0]),
    ("north pole cap", (89.3, 90), (-180, 180), [25000.0, 5000.0]),
    ("south pole cap", (-90, -89.5), (0, 360), [25000.0]),
    ("whole globe", (-90, 90), (-180, 180), [2.0e6, 2.1e7]),
    ("latitudes past the pole", (85, 95), (-20, 20), [100000.0]),
]


@pytest.mark.parametrize("what,lats,lons,radii", PAIR_CLOUDS, ids=[c[0] for c in PAIR_CLOUDS])
def test_pairs_equal_the_model_on_random_clouds(what, lats, lons, radii):
    import random

    rng = random.Random(hash(what) & 0xFFFF)
    n = 160
    lat, lon = cloud(rng, n, *lats, *lons)
    # Repeated positions and repeated ids; a few rows far off the cloud.
    lat[10:14], lon[10:14] = [lat[9]] * 4, [lon[9]] * 4
    lat[-3:], lon[-3:] = [-60.0, 3000.0, -7000.0], [720.5, -5000.0, 42.0]
    int_ids = [rng.randrange(n * 3 // 4) for _ in range(n)]
    str_ids = [f"p{i}" for i in int_ids]
    for radius in radii:
        for ids in (int_ids, str_ids):
            got = _native.derive_pair_candidates({"id": ids, "lat": lat, "lon": lon}, radius_m=radius).to_pylist()
            want = [{"id_a": ids[a], "lat_a": lat[a], "lon_a": lon[a], "id_b": ids[b], "lat_b": lat[b],
                     "lon_b": lon[b], "key": f"{ids[a]}|{ids[b]}"} for a, b in model_pairs(ids, lat, lon, radius)]
            assert got == want, (what, radius)
