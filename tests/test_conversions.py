import json
import math
import threading

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _lumra

F32_MAX = float(np.finfo(np.float32).max)


def stored(db, id_):
    return db.get(id_)[0]


# Vectors.

@pytest.mark.parametrize(
    "vector, expected",
    [
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0]),
        ((1, 2, 3), [1.0, 2.0, 3.0]),
        ([True, False, 2], [1.0, 0.0, 2.0]),
        (range(3), [0.0, 1.0, 2.0]),
        ([1e39, -1e39, 0.1], [math.inf, -math.inf, float(np.float32(0.1))]),
        ([F32_MAX + 2.0**102, F32_MAX + 2.0**103, -(F32_MAX + 2.0**103)], [F32_MAX, math.inf, -math.inf]),
        (np.array([1, 2, 3], dtype=np.int64), [1.0, 2.0, 3.0]),
        (np.array([0.1, 0.2, 0.3], dtype=np.float64), [float(np.float32(x)) for x in (0.1, 0.2, 0.3)]),
        (np.arange(6, dtype=np.float32)[::2], [0.0, 2.0, 4.0]),
        (np.array([3.0, 2.0, 1.0], dtype=">f4"), [3.0, 2.0, 1.0]),
        (np.arange(3, dtype=np.float32)[::-1], [2.0, 1.0, 0.0]),
    ],
    ids=["list", "tuple-of-ints", "bools", "range", "beyond-f32", "f32-rounding-edge", "int-array", "f64-array", "strided-f32",
         "byte-swapped", "reversed"],
)
def test_vector_forms(make_db, vector, expected):
    db = make_db(dim=3)
    db.add("v", vector)
    assert stored(db, "v") == expected


def test_nan_components_are_kept(make_db):
    db = make_db(dim=2)
    db.add("v", [math.nan, 1.0])
    got = stored(db, "v")
    assert math.isnan(got[0]) and got[1] == 1.0


@pytest.fixture
def db3(make_db):
    return make_db(dim=3)


def test_combined_error_for_a_number(db3):
    with pytest.raises(TypeError) as info:
        db3.add("a", 5)
    assert str(info.value) == (
        "argument 'vector': failed to extract enum VectorInput ('List | Numpy')\n"
        "- variant List (List): TypeError: failed to extract field VectorInput::List.0, caused by "
        "TypeError: 'int' object cannot be converted to 'Sequence'\n"
        "- variant Numpy (Numpy): TypeError: failed to extract field VectorInput::Numpy.0, caused by "
        "TypeError: 'int' object cannot be converted to 'ndarray[float32, 1-D]'"
    )
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "vector, list_cause",
    [
        ("abc", "TypeError: a str is not accepted as a sequence of values"),
        ([1.0, "x"], "TypeError: must be real number, not str"),
        ((x for x in [1.0, 2.0, 3.0]), "TypeError: 'generator' object cannot be converted to 'Sequence'"),
        ({1.0, 2.0, 3.0}, "TypeError: 'set' object cannot be converted to 'Sequence'"),
        ([1, 2**1100, 3], "OverflowError: int too large to convert to float"),
        (np.zeros((2, 3), dtype=np.float32), "TypeError: "),  # NumPy's own words for a row as a number
    ],
    ids=["str", "str-item", "generator", "set", "huge-int", "2-D-array"],
)
def test_vector_refusals_name_both_forms(db3, vector, list_cause):
    with pytest.raises(TypeError) as info:
        db3.add("a", vector)
    lines = str(info.value).split("\n")
    assert lines[0] == "argument 'vector': failed to extract enum VectorInput ('List | Numpy')"
    assert lines[1].startswith("- variant List (List): TypeError: failed to extract field VectorInput::List.0, ")
    assert "caused by " + list_cause in lines[1]
    assert lines[2].startswith("- variant Numpy (Numpy): TypeError: failed to extract field VectorInput::Numpy.0")
    assert db3.ids() == []


def test_cause_chains_are_rendered_and_cycles_stop(db3):
    a = ValueError("first")
    b = KeyError("second")
    a.__cause__ = b
    b.__cause__ = a

    class Bad:
        def __float__(self):
            raise a

    with pytest.raises(TypeError) as info:
        db3.add("x", [Bad()])
    line = str(info.value).split("\n")[1]
    assert line.endswith("caused by ValueError: first, caused by KeyError: 'second'")


def test_lone_surrogates_in_messages_are_replaced(db3):
    class Bad:
        def __float__(self):
            raise TypeError("bad \ud800 value \ud83d\ude00 \u00e9")

    with pytest.raises(TypeError) as info:
        db3.add("x", [Bad()])
    message = str(info.value)
    # One replacement per surrogate, other characters untouched.
    assert "bad \ufffd value \ufffd\ufffd \u00e9" in message
    message.encode("utf-8")


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_raised_during_conversion_pass_through(db3, error):
    class Interrupting:
        def __float__(self):
            raise error("stop")

        def __index__(self):
            raise error("stop")

    db = db3
    with pytest.raises(error):
        db.add("x", [Interrupting()])
    with pytest.raises(error):
        db.add_many(["x"], [[Interrupting()]])
    with pytest.raises(error):
        db.count(where_filter={"n": Interrupting()})
    with pytest.raises(error):
        db.count(where_filter={"n": {"$gt": Interrupting()}})


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_raised_while_a_message_is_built_pass_through(db3, error):
    class Loud:
        def __str__(self):
            raise error("stop")

    class Bad:
        def __float__(self):
            raise ValueError(Loud())

        def __index__(self):
            raise TypeError(Loud())  # exactly a TypeError, so its message is rewritten

    with pytest.raises(error):
        db3.add("x", [Bad()])
    with pytest.raises(error):
        db3.search([1.0, 2.0, 3.0], k=Bad())
    assert db3.ids() == []


def test_huge_reported_lengths_reserve_nothing(db3):
    class Liar:
        def __init__(self, n):
            self.n = n

        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i >= self.n:
                raise IndexError(i)
            return float(i)

    db = db3
    db.add("a", Liar(3))
    db.add_many(["b"], [Liar(3)])
    assert stored(db, "a") == stored(db, "b") == [0.0, 1.0, 2.0]
    with pytest.raises(ValueError, match=r"^ids length \(1\) != vectors length \(1000000000\)$"):
        db.add_many(["d"], np.empty((10**9, 0), dtype=np.float32))
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 0$"):
        db.search_many(np.empty((10**9, 0), dtype=np.float32))


# Batches.

def rows_of(db, ids):
    return [stored(db, i) for i in ids]


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a,
        lambda a: np.asfortranarray(a),
        lambda a: a.astype(np.float64),
        lambda a: a.tolist(),
        lambda a: [tuple(r) for r in a.tolist()],
        lambda a: np.ascontiguousarray(np.hstack([a, a])[:, :3]),
        lambda a: list(a),
    ],
    ids=["c-order", "fortran", "float64", "lists", "tuples", "copied-slice", "list-of-rows"],
)
def test_batch_forms_give_the_same_rows(make_db, make):
    a = np.arange(12, dtype=np.float32).reshape(4, 3) / 7
    db = make_db(dim=3)
    ids = ["a", "b", "c", "d"]
    db.add_many(ids, make(a))
    assert rows_of(db, ids) == a.tolist()


# Doubles at the edges of narrowing: the f32 range and its rounding boundary,
# subnormals, signed zeros and the non-finite values.
EDGES = np.array([F32_MAX, F32_MAX + 2.0**102, F32_MAX + 2.0**103, np.nextafter(F32_MAX + 2.0**103, 0), 1e39, 1e308,
                  math.inf, math.nan, -0.0, 1e-46, 7e-46, 0.1])


def f32_bits(values):
    a = np.asarray(values, dtype=np.float32)
    return np.isnan(a), np.where(np.isnan(a), 0, a).view(np.uint32)


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a,
        lambda a: np.asfortranarray(a),
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
        lambda a: a.tolist(),
        lambda a: list(a),
    ],
    ids=["float64", "float64-fortran", "float64-strided", "lists", "list-of-arrays"],
)
def test_every_form_narrows_doubles_alike(make_db, make):
    rows = np.stack([EDGES, -EDGES, EDGES[::-1]])
    with np.errstate(over="ignore"):
        want = f32_bits(rows.astype(np.float32))
    db = make_db(dim=len(EDGES))
    ids = ["a", "b", "c"]
    db.add_many(ids, make(rows))
    for i, row in enumerate(rows):
        db.add(f"one{i}", row.tolist())
    for got in (rows_of(db, ids), rows_of(db, ["one0", "one1", "one2"])):
        nan, bits = f32_bits(got)
        np.testing.assert_array_equal(nan, want[0])
        np.testing.assert_array_equal(bits, want[1])


def test_non_contiguous_float32_batch_is_refused(make_db):
    a = np.arange(24, dtype=np.float32).reshape(4, 6)[:, ::2]
    db = make_db(dim=3)
    with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
        db.add_many(["a", "b", "c", "d"], a)
    with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
        db.search_many(a)
    db.add_many(["a", "b", "c", "d"], a.astype(np.float64))
    assert rows_of(db, ["a", "d"]) == [a[0].tolist(), a[3].tolist()]


def test_contiguity_is_checked_after_every_argument_type(make_db):
    a = np.arange(24, dtype=np.float32).reshape(4, 6)[:, ::2]
    db = make_db(dim=3)
    with pytest.raises(TypeError, match=r"^argument 'metadatas'"):
        db.add_many(["a"] * 4, a, metadatas="x")
    with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
        db.add_many(["a"], a, metadatas=[1, 2])


def test_empty_batches(make_db):
    db = make_db(dim=3)
    db.add_many([], np.zeros((0, 3), dtype=np.float32))
    db.add_many([], [])
    assert db.search_many(np.zeros((0, 3), dtype=np.float32)) == []
    assert len(db) == 0


def test_batch_combined_error_and_row_errors(make_db):
    db = make_db(dim=3)
    with pytest.raises(TypeError) as info:
        db.add_many(["a"], 7)
    lines = str(info.value).split("\n")
    assert lines[0] == "argument 'vectors': failed to extract enum BatchVectorInput ('Numpy | Lists')"
    assert lines[1].startswith("- variant Numpy (Numpy): TypeError: failed to extract field BatchVectorInput::Numpy.0")
    assert lines[2].endswith("caused by TypeError: 'int' object cannot be converted to 'Sequence'")
    with pytest.raises(TypeError, match=r"(?s)^argument 'vectors': .*a str is not accepted"):
        db.add_many(["a"], ["abc"])
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 2$"):
        db.add_many(["a", "b", "c"], [[1, 2, 3], [1, 2, 3], [1, 2]])
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 4$"):
        db.add_many(["a", "b"], [[1, 2, 3, 4], [1, 2]])
    assert len(db) == 0


@pytest.mark.parametrize(
    "ids, vectors, metadatas, message",
    [
        (["a", "b"], [[1, 2, 3]] * 3, [{}] * 5, "ids length (2) != vectors length (3)"),
        (["a", "b"], [[1, 2, 3]] * 2, [{}], "metadatas length (1) != ids length (2)"),
        (["a", "b"], [[1, 2, 3]] * 2, [{"a": 1}, "x"], "metadatas must be list of dicts or None"),
    ],
)
def test_batch_length_and_metadata_checks(make_db, ids, vectors, metadatas, message):
    db = make_db(dim=3)
    with pytest.raises(ValueError) as info:
        db.add_many(ids, vectors, metadatas)
    assert str(info.value) == message
    assert len(db) == 0


@pytest.mark.parametrize("change", [list.clear, lambda metas: metas.append(None)], ids=["shrinks", "grows"])
def test_metadatas_changing_size_during_conversion_is_refused(make_db, change):
    class Changing(dict):
        def items(self):  # json's encoder asks a dict subclass for its items
            change(metas)
            return super().items()

    db = make_db(dim=1)
    metas = [Changing(a=1), None]
    with pytest.raises(RuntimeError, match=r"^list changed size during iteration$"):
        db.add_many(["a", "b"], [[1.0], [2.0]], metas)
    assert len(db) == 0


def test_batch_metadata_may_be_none_per_item(make_db):
    db = make_db(dim=3)
    db.add_many(("a", "b"), [[1, 2, 3]] * 2, [None, {"a": 1}])
    assert db.get("a")[1] is None and db.get("b")[1] == {"a": 1}


@pytest.mark.parametrize(
    "ids, start",
    [("abc", "argument 'ids': a str is not accepted"), (5, "argument 'ids': 'int' object cannot be converted"),
     (["a", 1], "argument 'ids': 'int' object cannot be converted to 'str'")],
)
def test_ids_refusals(make_db, ids, start):
    db = make_db(dim=3)
    with pytest.raises(TypeError) as info:
        db.add_many(ids, [[1, 2, 3]])
    assert str(info.value).startswith(start)


def test_ids_with_a_lone_surrogate_raise_unicode_error(make_db):
    db = make_db(dim=3)
    with pytest.raises(UnicodeEncodeError):
        db.delete_many(["\udc80"])


# Metadata.

@pytest.mark.parametrize(
    "metadata, back",
    [
        ({"b": 1, "a": 2.5}, {"a": 2.5, "b": 1}),
        ({1: "x", "t": (1, 2)}, {"1": "x", "t": [1, 2]}),
        ({"n": 2**70}, {"n": float(2**70)}),
        ({"u": 2**64 - 1, "i": -(2**63), "z": -0.0}, {"i": -(2**63), "u": 2**64 - 1, "z": -0.0}),
        ({"s": "é \u2603 \U0001F600", "e": "", "q": "\"\\\n"}, {"e": "", "q": "\"\\\n", "s": "é \u2603 \U0001F600"}),
        ({"x": None, "t": True, "f": False, "l": [], "d": {}}, {"d": {}, "f": False, "l": [], "t": True, "x": None}),
        ({True: 1, None: 2, 1.5: 3}, {"1.5": 3, "null": 2, "true": 1}),
        ({1: "int", "1": "str"}, {"1": "str"}),
    ],
    ids=["order", "keys-and-tuples", "big-int", "int-edges", "strings", "constants", "odd-keys", "repeated-key"],
)
def test_metadata_round_trips(make_db, metadata, back):
    db = make_db(dim=1)
    db.add("a", [1.0], metadata)
    got = db.get("a")[1]
    assert got == back and list(got) == list(back)
    assert json.dumps(got) == json.dumps(back)
    (r,) = db.search([1.0], k=1)
    assert r.metadata == back


def test_metadata_ints_keep_their_kind(make_db):
    db = make_db(dim=1)
    db.add("a", [1.0], {"i": 5, "f": 5.0})
    got = db.get("a")[1]
    assert type(got["i"]) is int and type(got["f"]) is float


@pytest.mark.parametrize(
    "metadata, message",
    [
        ({"a": math.nan}, "invalid metadata: expected value at line 1 column 7"),
        ({"a": math.inf}, "invalid metadata: expected value at line 1 column 7"),
        ({"a": -math.inf}, "invalid metadata: invalid number at line 1 column 8"),
        ({"a": 10**400}, "invalid metadata: number out of range at line 1 column 407"),
        ({"a": "\ud800"}, "invalid metadata: unexpected end of hex escape at line 1 column 14"),
    ],
)
def test_metadata_faults_of_the_reader(make_db, metadata, message):
    db = make_db(dim=1)
    with pytest.raises(ValueError) as info:
        db.add("a", [1.0], metadata)
    assert str(info.value) == message
    assert len(db) == 0


def test_metadata_fault_columns_count_characters(make_db, monkeypatch):
    # Only a replaced json.dumps writes non-ASCII text for the reader.
    dumps = json.dumps
    monkeypatch.setattr(json, "dumps", lambda o: dumps(o, ensure_ascii=False))
    db = make_db(dim=1)
    with pytest.raises(ValueError) as info:
        db.add("a", [1.0], {"\u00e9\U0001f600": math.nan})
    assert str(info.value) == "invalid metadata: expected value at line 1 column 8"


def nested(levels):
    d = {}
    for _ in range(levels - 1):
        d = {"k": d}
    return d


def test_metadata_nesting_limit(make_db):
    db = make_db(dim=1)
    db.add("deep", [1.0], nested(127))
    assert db.get("deep")[1] == nested(127)
    with pytest.raises(ValueError) as info:
        db.add("deeper", [1.0], nested(128))
    assert str(info.value).startswith("invalid metadata: recursion limit exceeded")


def test_json_errors_pass_unchanged(make_db):
    db = make_db(dim=1)
    with pytest.raises(TypeError, match="not JSON serializable"):
        db.add("a", [1.0], {"s": {1, 2}})
    loop = {}
    loop["self"] = loop
    with pytest.raises(ValueError, match="Circular reference"):
        db.add("a", [1.0], loop)
    with pytest.raises(TypeError, match="keys must be"):
        db.add("a", [1.0], {(1, 2): 3})


def test_a_replaced_json_is_used(make_db, monkeypatch):
    db = make_db(dim=1)
    seen = []
    original_dumps, original_loads = json.dumps, json.loads

    def dumps(obj):
        seen.append("dumps")
        return original_dumps({"replaced": obj})

    def loads(text):
        seen.append("loads")
        return {"loaded": original_loads(text)}

    monkeypatch.setattr(json, "dumps", dumps)
    db.add("a", [1.0], {"k": 1})
    monkeypatch.setattr(json, "loads", loads)
    assert db.get("a")[1] == {"loaded": {"replaced": {"k": 1}}}
    assert seen == ["dumps", "loads"]


json_scalars = st.one_of(st.none(), st.booleans(), st.integers(min_value=-(2**70), max_value=2**70),
                         st.floats(allow_nan=False, allow_infinity=False), st.text(max_size=6))
json_values = st.recursive(
    json_scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner),
                            st.dictionaries(st.one_of(st.text(max_size=4), st.integers(-3, 3)), inner, max_size=4)),
    max_leaves=20)


def typed(v):
    """v with every value's type (and a float's sign) spelled out, dicts in their order."""
    if isinstance(v, dict):
        return ("dict", [(k, typed(x)) for k, x in v.items()])
    if isinstance(v, list):
        return ("list", [typed(x) for x in v])
    if isinstance(v, float):
        return ("float", math.copysign(1.0, v), v)
    return (type(v).__name__, v)


@pytest.fixture(scope="module")
def shared_db(tmp_path_factory):
    return _lumra.Database(str(tmp_path_factory.mktemp("shared") / "db"), dim=1)


@settings(max_examples=300, deadline=None)
@given(doc=st.dictionaries(st.text(max_size=5), json_values, max_size=5))
def test_direct_metadata_conversion_matches_the_json_road(shared_db, doc):
    original_dumps, original_loads = json.dumps, json.loads
    shared_db.upsert("direct", [1.0], doc)
    direct = shared_db.get("direct")[1]
    json.dumps = lambda o: original_dumps(o)
    json.loads = lambda text: original_loads(text)
    try:
        shared_db.upsert("json", [1.0], doc)
        by_json = shared_db.get("json")[1]
        assert typed(shared_db.get("direct")[1]) == typed(by_json)
    finally:
        json.dumps, json.loads = original_dumps, original_loads
    assert typed(direct) == typed(by_json)


def test_dict_subclasses_take_the_json_road(make_db):
    class Ordered(dict):
        pass

    db = make_db(dim=1)
    db.add("a", [1.0], Ordered(b=Ordered(c=1), a=[Ordered()]))
    assert db.get("a")[1] == {"a": [{}], "b": {"c": 1}}


# Metric texts.

@pytest.mark.parametrize("text, name", [("cosine", "cosine"), ("euclidean", "euclidean"), ("l2", "euclidean"),
                                        ("dot_product", "dot_product"), ("dot", "dot_product")])
def test_metric_names(make_db, text, name):
    assert make_db(metric=text).metric == name


@pytest.mark.parametrize("text", ["L2", "Cosine", " cosine", "dot ", "", "manhattan"])
def test_unknown_metric_texts(tmp_path, text):
    with pytest.raises(ValueError) as info:
        _lumra.Database(str(tmp_path / "m"), dim=4, metric=text)
    assert str(info.value) == "metric must be 'cosine', 'euclidean'/'l2', or 'dot'/'dot_product'"
    assert not (tmp_path / "m").exists()


# Filters.

@pytest.fixture
def filtered(make_db):
    db = make_db(dim=1)
    rows = {
        "red": {"color": "red", "n": 1, "flag": True},
        "blue": {"color": "blue", "n": 2.0, "flag": False},
        "big": {"n": 2**63, "u": 2**64 - 1},
        "neg": {"n": -(2**63), "x": None},
        "half": {"n": 2.5},
        "bare": None,
    }
    for id_, meta in rows.items():
        db.add(id_, [1.0], meta)
    return db


def matches(db, where):
    return sorted(r.id for r in db.search([1.0], k=100, where_filter=where))


@pytest.mark.parametrize(
    "where, ids",
    [
        ({"color": "red"}, ["red"]),
        ({"flag": True}, ["red"]),
        ({"flag": np.bool_(False)}, ["blue"]),
        ({"n": 1}, ["red"]),
        ({"n": True}, []),
        ({"n": 2}, []),
        ({"n": 2.0}, ["blue"]),
        ({"n": np.int64(1)}, ["red"]),
        ({"n": 2**63}, ["big"]),
        ({"u": 2**64 - 1}, ["big"]),
        ({"n": -(2**63)}, ["neg"]),
        ({"n": 2**64 + 1}, []),
        ({"x": None}, []),
        ({"x": math.inf}, []),
        ({"color": "red", "n": {"$gt": 0, "$lt": 5}}, ["red"]),
        ({"n": {"$gte": 2, "$lte": 2.5}}, ["blue", "half"]),
        ({"n": {"$gt": True}}, ["blue", "half", "big"]),
        ({"n": {"$gt": math.nan}}, []),
        ({"color": {"$ne": "red"}}, ["big", "blue", "half", "neg"]),
        ({"color": {"$in": ["red", "blue"]}}, ["blue", "red"]),
        ({"color": {"$in": []}}, []),
        ({"n": {}}, []),
        ({}, []),
        ({"$or": "red"}, []),
    ],
)
def test_filter_values_and_operators(filtered, where, ids):
    assert matches(filtered, where) == sorted(ids)
    assert filtered.count(where_filter=where) == len(ids)


@pytest.mark.parametrize(
    "where, error, message",
    [
        ({"n": {"$eq": 1}}, ValueError, "unknown operator: $eq"),
        ({"n": {"$gt": "5"}}, ValueError, "$gt value must be a number"),
        ({"n": {"$gte": None}}, ValueError, "$gte value must be a number"),
        ({"n": {"$lt": [1]}}, ValueError, "$lt value must be a number"),
        ({"n": {"$lte": {}}}, ValueError, "$lte value must be a number"),
        ({"n": {"$in": (1, 2)}}, ValueError, "$in value must be a list"),
        ({"n": {"$in": [1, [2]]}}, ValueError, "unsupported filter value type"),
        ({"n": {"$ne": {"a": 1}}}, ValueError, "unsupported filter value type"),
        ({"tags": ["a"]}, ValueError, "unsupported filter value type"),
        ({"s": "\ud800"}, ValueError, "unsupported filter value type"),
        ({"n": 10**400}, ValueError, "unsupported filter value type"),
        ({1: "a"}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"n": {1: 2}}, TypeError, "'int' object cannot be converted to 'str'"),
    ],
)
def test_filter_errors(filtered, where, error, message):
    with pytest.raises(error) as info:
        filtered.count(where_filter=where)
    assert type(info.value) is error and str(info.value) == message
    with pytest.raises(error):
        filtered.search([1.0], where_filter=where)


def test_filter_key_with_a_lone_surrogate_raises_unicode_error(filtered):
    with pytest.raises(UnicodeEncodeError):
        filtered.count(where_filter={"\ud800": 1})


def test_filter_dict_changing_size_is_refused(filtered):
    where = {}

    class Grower:
        def __index__(self):
            where["extra"] = 1
            return 1

    where["n"] = Grower()
    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$"):
        filtered.count(where_filter=where)
    ops = {}

    class OpGrower:
        def __float__(self):
            ops["$lt"] = 9
            return 0.0

    ops["$gt"] = OpGrower()
    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$"):
        filtered.count(where_filter={"n": ops})


def test_filter_values_dropped_by_their_own_conversion_stay_alive(filtered):
    where = {}

    class Vanishing:
        def __index__(self):
            where.clear()  # the dict held the only reference to this value
            raise TypeError("not an int")

        def __float__(self):
            return 1.0

    where["n"] = Vanishing()
    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$"):
        filtered.count(where_filter=where)


def test_threads_share_one_collection(make_db):
    db = make_db(dim=8, metric="euclidean")
    rng = np.random.default_rng(3)
    errors = []

    def writer(t):
        try:
            for i in range(200):
                db.add(f"{t}-{i}", rng.standard_normal(8).astype(np.float32), {"t": t, "i": i})
            db.add_many([f"{t}-batch-{i}" for i in range(300)], rng.standard_normal((300, 8), dtype=np.float32))
        except BaseException as e:  # reported below
            errors.append(e)

    def reader():
        try:
            for _ in range(200):
                q = rng.standard_normal(8).astype(np.float32)
                for r in db.search(q, k=5, where_filter={"t": {"$in": [0, 1]}}):
                    assert r.metadata["t"] in (0, 1)
                assert all(len(rows) <= 3 for rows in db.search_many(np.stack([q, q]), k=3))
                db.count(where_filter={"t": 0})
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(3)]
    threads += [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(db) == 3 * 500
    assert db.count(where_filter={"t": 1}) == 200
