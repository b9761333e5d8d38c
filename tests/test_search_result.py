import locale
import math
import struct

import pytest


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.fixture
def dot_db(make_db):
    """A dot-product collection of dimension 1 where the query [-d] finds [1.0] at distance d."""
    db = make_db(dim=1, metric="dot")
    db.add("unit", [1.0], {"b": 1, "a": [2.5, None]})
    return db


def result_at(db, distance):
    (hit,) = db.search([-distance], k=1)
    return hit


def test_properties_and_positions_agree(dot_db):
    r = result_at(dot_db, 0.25)
    assert (r.id, r.distance, r.metadata) == ("unit", 0.25, {"a": [2.5, None], "b": 1})
    assert (r[0], r[1], r[2]) == (r.id, r.distance, r.metadata)
    assert list(r.metadata) == ["a", "b"]
    assert r.metadata is not r.metadata
    r.metadata["a"] = "changed"
    assert r.metadata["a"] == [2.5, None]


def test_properties_are_read_only(dot_db):
    r = result_at(dot_db, 0.25)
    for name in ("id", "distance", "metadata"):
        with pytest.raises(AttributeError):
            setattr(r, name, None)


def test_entry_without_metadata_gives_none(make_db):
    db = make_db(dim=2)
    db.add("bare", [0.0, 0.0])
    (r,) = db.search([0.0, 0.0], k=1)
    assert r.metadata is None and r[2] is None


@pytest.mark.parametrize(
    "index, error",
    [(3, ValueError), (2**64 - 1, ValueError), (-1, OverflowError), (2**64, OverflowError),
     ("0", TypeError), (0.0, TypeError), (slice(0, 1), TypeError)],
)
def test_bad_positions(dot_db, index, error):
    r = result_at(dot_db, 0.25)
    with pytest.raises(error) as info:
        r[index]
    if error is ValueError:
        assert str(info.value) == "index out of range"
    if error is TypeError:
        assert str(info.value).startswith("argument 'idx': ")


def test_iteration_and_unpacking_end_in_value_error(dot_db):
    r = result_at(dot_db, 0.25)
    with pytest.raises(ValueError, match=r"^index out of range$"):
        list(r)
    with pytest.raises(ValueError, match=r"^index out of range$"):
        _, _, _ = r
    assert "unit" in r
    with pytest.raises(ValueError, match=r"^index out of range$"):
        "absent" in r


@pytest.mark.parametrize(
    "distance, text",
    [
        (0.12345, "0.1235"),
        (0.5, "0.5000"),
        (2.0, "2.0000"),
        (0.03125, "0.0312"),  # an exact tie goes to the even digit
        (0.09375, "0.0938"),
        (-3.75, "-3.7500"),
        (123456.789, "123456.7891"),  # from the exact f32 value, 123456.7890625
        (1e-5, "0.0000"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
    ],
)
def test_repr_has_four_decimals(dot_db, distance, text):
    r = result_at(dot_db, distance)
    assert r.distance == f32(distance)
    assert repr(r) == f"SearchResult(id='unit', distance={text})"
    assert str(r) == repr(r)


def test_repr_of_negative_zero_and_nan(make_db):
    db = make_db(dim=2, metric="dot_product")
    db.add("x", [1.0, 0.0])
    (r,) = db.search([0.0, 1.0], k=1)
    assert r.distance == 0.0 and math.copysign(1.0, r.distance) == -1.0
    assert repr(r) == "SearchResult(id='x', distance=-0.0000)"
    db.add("nan", [math.nan, 0.0])
    nan_rows = [h for h in db.search([1.0, 0.0], k=2) if h.id == "nan"]
    assert len(nan_rows) == 1 and math.isnan(nan_rows[0].distance)
    assert repr(nan_rows[0]) == "SearchResult(id='nan', distance=NaN)"


def test_repr_keeps_the_id_as_it_is_and_ignores_the_locale(make_db):
    db = make_db(dim=1, metric="dot")
    db.add("it's \"q\"", [1.0])
    old = locale.setlocale(locale.LC_ALL)
    for name in ("de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"):
        try:
            locale.setlocale(locale.LC_ALL, name)
        except locale.Error:
            continue
        try:
            (r,) = db.search([-1.5], k=1)
            assert repr(r) == "SearchResult(id='it's \"q\"', distance=1.5000)"
        finally:
            locale.setlocale(locale.LC_ALL, old)


def test_results_outlive_their_collection(make_db):
    db = make_db(dim=1, metric="dot")
    db.add("a", [1.0], {"k": "v"})
    results = db.search([-1.0], k=5)
    db.delete("a")
    del db
    assert [(r.id, r.distance, r.metadata) for r in results] == [("a", 1.0, {"k": "v"})]


def test_empty_answers(make_db):
    db = make_db(dim=2)
    assert db.search([0.0, 0.0]) == []
    assert db.search_many([[0.0, 0.0], [1.0, 1.0]]) == [[], []]
    db.add("a", [0.0, 0.0])
    assert db.search([0.0, 0.0], k=0) == []
    assert db.search_many([[0.0, 0.0]], k=0) == [[]]
    assert db.search_many([]) == []
