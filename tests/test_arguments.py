import os

import numpy as np
import pytest

import _lumra

V = [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.add(), "Database.add() missing 2 required positional arguments: 'id' and 'vector'"),
        (lambda db: db.add("a"), "Database.add() missing 1 required positional argument: 'vector'"),
        (lambda db: db.add(vector=V), "Database.add() missing 1 required positional argument: 'id'"),
        (lambda db: db.get("a", "b"), "Database.get() takes 1 positional arguments but 2 were given"),
        (lambda db: db.search(V, 1, None, None, None, 6, 7),
         "Database.search() takes from 1 to 5 positional arguments but 7 were given"),
        (lambda db: db.update("a", V, None, 4),
         "Database.update() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda db: db.get(key="a"), "Database.get() got an unexpected keyword argument 'key'"),
        (lambda db: db.add("a", V, id="b"), "Database.add() got multiple values for argument 'id'"),
        (lambda db: db.add("a", vector=V, vector2=V),
         "Database.add() got an unexpected keyword argument 'vector2'"),
        (lambda db: db.search_many(), "Database.search_many() missing 1 required positional argument: 'vectors'"),
        (lambda db: _lumra.Database(), "Database.__new__() missing 1 required positional argument: 'path'"),
        (lambda db: _lumra.Database("p", 1, None, None, None, False, 7),
         "Database.__new__() takes from 1 to 6 positional arguments but 7 were given"),
        (lambda db: _lumra.Client(), "Client.__new__() missing 1 required positional argument: 'path'"),
        (lambda db: _lumra.Client("a", "b"), "Client.__new__() takes 1 positional arguments but 2 were given"),
        (lambda db: _lumra.Client("a", path="b"), "Client.__new__() got multiple values for argument 'path'"),
    ],
)
def test_binding_messages(db, call, message):
    with pytest.raises(TypeError) as info:
        call(db)
    assert str(info.value) == message


def test_missing_names_are_listed_with_commas_and_and(tmp_path):
    client = _lumra.Client(str(tmp_path))
    with pytest.raises(TypeError) as info:
        client.create_collection()
    assert str(info.value) == (
        "Client.create_collection() missing 2 required positional arguments: 'name' and 'dim'")


def test_methods_without_parameters_refuse_arguments(db):
    with pytest.raises(TypeError):
        db.save(1)
    with pytest.raises(TypeError):
        db.ids(x=1)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.get(1), "argument 'id': 'int' object cannot be converted to 'str'"),
        (lambda db: db.add(b"a", V), "argument 'id': 'bytes' object cannot be converted to 'str'"),
        (lambda db: db.search(V, k=2.0), "argument 'k': 'float' object cannot be interpreted as an integer"),
        (lambda db: db.search(V, ef_search="10"),
         "argument 'ef_search': 'str' object cannot be interpreted as an integer"),
        (lambda db: db.search(V, max_distance="1"), "argument 'max_distance': must be real number, not str"),
        (lambda db: db.add("a", V, metadata=[1]), "argument 'metadata': 'list' object cannot be converted to 'dict'"),
        (lambda db: db.count(where_filter="x"),
         "argument 'where_filter': 'str' object cannot be converted to 'dict'"),
        (lambda db: db.add_many(["a"], [V], metadatas=({},)),
         "argument 'metadatas': 'tuple' object cannot be converted to 'list'"),
        (lambda db: 1 in db, "argument 'id': 'int' object cannot be converted to 'str'"),
    ],
)
def test_wrong_types_name_the_argument(db, call, message):
    with pytest.raises(TypeError) as info:
        call(db)
    assert str(info.value) == message


class FailingIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


def test_only_exact_type_errors_are_rewritten(db):
    class MyTypeError(TypeError):
        pass

    with pytest.raises(MyTypeError) as info:
        db.search(V, k=FailingIndex(MyTypeError("mine")))
    assert str(info.value) == "mine"
    with pytest.raises(ValueError, match=r"^plain$"):
        db.search(V, k=FailingIndex(ValueError("plain")))
    cause = KeyError("root")
    err = TypeError("inner")
    err.__cause__ = cause
    with pytest.raises(TypeError) as info:
        db.search(V, k=FailingIndex(err))
    assert str(info.value) == "argument 'k': inner"
    assert info.value.__cause__ is cause


@pytest.mark.parametrize(
    "call",
    [lambda db, path: db.search(V, k=-1), lambda db, path: db.search(V, ef_search=-5),
     lambda db, path: db.search(V, k=2**64), lambda db, path: _lumra.Database(path, dim=4, m=-1),
     lambda db, path: _lumra.Client(os.path.dirname(path)).create_collection("new", -1)],
    ids=["k", "ef_search", "k-above-u64", "m", "client-dim"],
)
def test_sizes_out_of_range_raise_overflow_error(db, tmp_path, call):
    path = str(tmp_path / "new")
    with pytest.raises(OverflowError):
        call(db, path)
    assert not os.path.exists(path)


def test_sizes_take_index_objects(db):
    db.add("a", V)

    class Two:
        def __index__(self):
            return 2

    assert [r.id for r in db.search(V, k=Two(), ef_search=np.int64(3))] == ["a"]


@pytest.mark.parametrize("value", [None, 1, 0, "yes", 1.0])
def test_quantize_takes_bools_only(tmp_path, value):
    with pytest.raises(TypeError) as info:
        _lumra.Database(str(tmp_path / "q"), dim=4, quantize=value)
    assert str(info.value).startswith("argument 'quantize': ")
    assert not os.path.exists(tmp_path / "q")


@pytest.mark.parametrize("value", [True, False, np.bool_(True), np.bool_(False)])
def test_quantize_accepts_python_and_numpy_bools(tmp_path, value):
    _lumra.Database(str(tmp_path / "q"), dim=4, quantize=value)


def test_arguments_are_converted_in_order(db):
    # id fails before vector is looked at; metadata after both.
    with pytest.raises(TypeError, match=r"^argument 'id'"):
        db.add(1, "not a vector", metadata=5)
    with pytest.raises(TypeError, match=r"^argument 'vector'"):
        db.add("a", "not a vector", metadata=5)


@pytest.mark.parametrize("path", ["a\0b", "\0"])
def test_paths_with_nul_are_refused(tmp_path, path):
    with pytest.raises(ValueError, match="null"):
        _lumra.Database(str(tmp_path / path), dim=4)
    with pytest.raises(ValueError, match="null"):
        _lumra.Client(str(tmp_path / path))
    assert os.listdir(tmp_path) == []


def test_engine_errors_are_value_errors_with_the_message(db):
    with pytest.raises(ValueError) as info:
        db.get("ghost")
    assert str(info.value) == "id 'ghost' not found"
    assert info.value.__cause__ is None
    db.add("a", V)
    with pytest.raises(ValueError, match=r"^id 'a' already exists, use upsert instead$"):
        db.add("a", V)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 4, got 3$"):
        db.search([1.0, 2.0, 3.0])
