"""Table ingest as the geographic helpers reach it: every table form, the
Arrow type mapping, and the refusals (including hostile producers)."""

import ctypes
import decimal

import pytest

from varlox import _native

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")

COORDS = {"lat1": [0.0, 52.52], "lon1": [0.0, 13.405], "lat2": [1.0, 48.8566], "lon2": [0.0, 2.3522]}
DIST = [111195, 877463]


def rows_of(table):
    return table.to_pylist()


def test_every_table_form_gives_the_same_rows():
    extra = {"name": ["x", "é€ long enough to leave the inline view"], "n": [1, 2], "ok": [True, False]}
    data = {**COORDS, **extra}
    expected = [dict(zip(data, vals)) | {"dist_m": d} for vals, d in zip(zip(*data.values()), DIST)]
    at = pa.table(data)
    multi = pa.RecordBatchReader.from_batches(at.schema, at.to_batches(max_chunksize=1))
    forms = {
        "dict": data,
        "pyarrow": at,
        "stream of batches": multi,
        "polars": pl.DataFrame(data),
        "pandas via pyarrow": pa.Table.from_pandas(pd.DataFrame(data), preserve_index=False),
        "large strings": at.cast(at.schema.set(4, pa.field("name", pa.large_string()))),
        "string views": at.cast(at.schema.set(4, pa.field("name", pa.string_view()))),
    }
    for name, form in forms.items():
        assert rows_of(_native.derive_haversine(form)) == expected, name


def test_arrow_types_widen_to_the_canonical_ones():
    t = pa.table(
        {
            **{k: pa.array(v, pa.float32() if k == "lat1" else pa.float64()) for k, v in COORDS.items()},
            "i8": pa.array([-1, 2], pa.int8()),
            "u32": pa.array([0, 2**32 - 1], pa.uint32()),
            "i64": pa.array([-(2**63), 2**63 - 1], pa.int64()),
        }
    )
    out = pa.table(_native.derive_haversine(t))
    assert out.schema.types[:4] == [pa.float64()] * 4
    assert out.schema.types[4:7] == [pa.int64()] * 3
    assert out.column("u32").to_pylist() == [0, 2**32 - 1]
    assert out.column("lat1").to_pylist() == [0.0, float(pa.scalar(52.52, pa.float32()).as_py())]


def test_zero_batch_stream_and_sliced_input():
    schema = pa.schema([(k, pa.float64()) for k in COORDS] + [("s", pa.string())])
    empty = pa.RecordBatchReader.from_batches(schema, [])
    out = _native.derive_haversine(empty)
    assert len(out) == 0 and pa.table(out).schema.names[-1] == "dist_m"
    # A slice exports with a non-zero offset (bitmaps and string offsets).
    big = pa.table({**{k: v * 5 for k, v in COORDS.items()}, "s": list("abcdefghij"), "b": [True, False] * 5})
    assert rows_of(_native.derive_haversine(big.slice(3, 4)))[0]["s"] == "d"
    assert [r["b"] for r in rows_of(_native.derive_haversine(big.slice(3, 4)))] == [False, True, False, True]


ERRORS = [
    # (data, exception, message start)
    (42, TypeError, "expected an Arrow-compatible table (anything implementing __arrow_c_stream__"),
    ({**COORDS, "t": (1, 2)}, TypeError, "derive.haversine.t: expected a list of values"),
    ({**COORDS, "lat1": [0, "x"]}, TypeError, "derive.haversine.lat1: mixed types I64 vs Str"),
    ({**COORDS, "t": [True, 1]}, TypeError, "derive.haversine.t: mixed types Bool vs I64"),
    ({**COORDS, "t": [1]}, ValueError, "derive.haversine: ragged columns (2 vs 1 rows)"),
    ({**COORDS, "t": []}, TypeError, "derive.haversine.t: empty column — schema cannot be inferred"),
    ({**COORDS, "t": [1, None]}, ValueError, "derive.haversine.t: None is outside the certified subset"),
    ({**COORDS, "t": [decimal.Decimal(1)] * 2}, TypeError, "derive.haversine.t: decimal.Decimal for a non-decimal field"),
    ({**COORDS, "t": [2**63, 1]}, ValueError, "derive.haversine.t: 9223372036854775808 does not fit a 64-bit"),
    ({**COORDS, "t": [object(), 1]}, TypeError, "derive.haversine.t: unsupported scalar object"),
    ({**COORDS, "handle": [1, 2]}, ValueError, 'derive.haversine.handle: the field name "handle" is reserved'),
    ({**COORDS, 1: [1, 2]}, TypeError, "'int' object cannot be converted"),
    (pa.table({**COORDS, "handle": [1, 2]}), ValueError, 'derive.haversine.handle: the field name "handle"'),
    (pa.table({**COORDS, "t": pa.array([1, None])}), ValueError,
     "derive.haversine.t: 1 null(s) present — nulls are outside the certified subset"),
    (pa.table({**COORDS, "t": pa.array([1, 2], pa.uint64())}), TypeError,
     "derive.haversine.t: Arrow type UInt64 is outside the certified subset (supported:"),
    (pa.table({**COORDS, "t": pa.array([1, 2], pa.timestamp("ms"))}), TypeError,
     "derive.haversine.t: Arrow type Timestamp(Millisecond, None) is outside"),
    (pa.table({**COORDS, "t": pa.array([[1], [2]])}), TypeError, "derive.haversine.t: Arrow type List is outside"),
    (pa.table({**COORDS, "t": pa.array(["a", "b"]).dictionary_encode()}), TypeError,
     "derive.haversine.t: Arrow type Dictionary(Int32, Utf8) is outside"),
    (pa.table({**COORDS, "t": pa.array([b"a", b"b"])}), TypeError, "derive.haversine.t: Arrow type Binary is outside"),
    (pa.table({**COORDS, "t": pa.array([decimal.Decimal("10"), decimal.Decimal("20")], pa.decimal128(5, -1))}), TypeError,
     "derive.haversine.t: decimal128(5,-1) is outside Decimal128 limits"),
    (pa.table({**COORDS, "t": pa.array([1, 2], pa.decimal256(40, 2))}), TypeError,
     "derive.haversine.t: Arrow type Decimal256(40, 2) is outside"),
]


@pytest.mark.parametrize("data,exc,start", ERRORS, ids=range(len(ERRORS)))
def test_refusals(data, exc, start):
    with pytest.raises(exc) as e:
        _native.derive_haversine(data)
    assert str(e.value).startswith(start), str(e.value)


class Producer:
    def __init__(self, result):
        self.result = result

    def __arrow_c_stream__(self, requested_schema=None):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


def named_capsule(name):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    keep = ctypes.create_string_buffer(64)
    named_capsule.keep.append(keep)
    return new(ctypes.addressof(keep), name, None)


named_capsule.keep = []


def test_hostile_producers():
    cases = [
        (Producer(KeyError("boom")), KeyError, "boom"),
        (Producer(3), TypeError, "cannot be converted to 'PyCapsule'"),
        (Producer(named_capsule(b"arrow_schema")), ValueError, "capsule is not an arrow_array_stream"),
        (Producer(named_capsule(None)), ValueError, "capsule is not an arrow_array_stream"),
    ]
    for obj, exc, text in cases:
        with pytest.raises(exc, match=text):
            _native.derive_haversine(obj)

    def failing_batches():
        yield pa.record_batch({k: pa.array(v) for k, v in COORDS.items()})
        raise RuntimeError("producer broke mid-stream")

    schema = pa.schema([(k, pa.float64()) for k in COORDS])
    reader = pa.RecordBatchReader.from_batches(schema, failing_batches())
    with pytest.raises(ValueError, match="^arrow read: .*producer broke mid-stream"):
        _native.derive_haversine(reader)

    # A consumed capsule (its stream already moved out) cannot be read twice.
    cap = pa.table(COORDS).__arrow_c_stream__()
    pa.RecordBatchReader._import_from_c_capsule(cap).read_all()
    with pytest.raises(ValueError, match="^arrow stream import failed: "):
        _native.derive_haversine(Producer(cap))


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.c_void_p),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]


@pytest.mark.parametrize(
    "corrupt,text",
    [
        (lambda c: setattr(c, "n_buffers", 3), "expected 2 buffers, got 3"),
        # A child must cover its parent's rows. (A child offset past the end
        # of its buffers cannot be detected: the C interface carries no
        # buffer sizes.)
        (lambda c: setattr(c, "length", 1), "child shorter than its parent"),
        (lambda c: setattr(c, "offset", -1), "offset out of range"),
        (lambda c: setattr(c, "length", -5), "length out of range"),
        (lambda c: setattr(c, "null_count", 1), "nulls reported without a validity bitmap"),
    ],
)
def test_malformed_arrays_are_refused(corrupt, text):
    """A producer whose batches lie about their layout: a Python error,
    never a crash."""
    batch = pa.record_batch({k: pa.array(v) for k, v in COORDS.items()})

    class Lying:
        def __arrow_c_stream__(self, requested_schema=None):
            return pa.RecordBatchReader.from_batches(batch.schema, [batch]).__arrow_c_stream__()

    # Export the batch, corrupt its first child, and serve it through a
    # stream built from the corrupted C structure.
    out = ArrowArray()
    schema_buf = ctypes.create_string_buffer(72)
    batch._export_to_c(ctypes.addressof(out), ctypes.addressof(schema_buf))
    corrupt(out.children[0].contents)
    reader = pa.RecordBatchReader.from_batches(batch.schema, [])
    # pyarrow validates what it imports, so feed the corrupted structure to
    # the module directly through a capsule around a one-batch C stream.
    stream = _one_batch_stream(schema_buf, out)
    with pytest.raises(ValueError, match=text):
        _native.derive_haversine(Producer(stream))
    del reader


class ArrowArrayStream(ctypes.Structure):
    pass


GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.c_void_p)
GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))
LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(ArrowArrayStream))
RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))
ArrowArrayStream._fields_ = [
    ("get_schema", GET_SCHEMA),
    ("get_next", GET_NEXT),
    ("get_last_error", LAST_ERROR),
    ("release", RELEASE),
    ("private_data", ctypes.c_void_p),
]
_keep = []


def _one_batch_stream(schema_buf, array):
    state = {"sent": False}

    def get_schema(s, out):
        ctypes.memmove(out, schema_buf, 72)
        ctypes.memset(schema_buf, 0, 72)  # moved: ours is now released
        return 0

    def get_next(s, out):
        if state["sent"]:
            out.contents.release = None
            return 0
        state["sent"] = True
        ctypes.memmove(out, ctypes.addressof(array), ctypes.sizeof(ArrowArray))
        array.release = None
        return 0

    def last_error(s):
        return None

    def release(s):
        s.contents.release = RELEASE()

    cbs = (GET_SCHEMA(get_schema), GET_NEXT(get_next), LAST_ERROR(last_error), RELEASE(release))
    stream = ArrowArrayStream(*cbs, None)
    _keep.append((cbs, stream, state))
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.addressof(stream), b"arrow_array_stream", None)
