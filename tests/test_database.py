import os
import re
import struct

import numpy as np
import pytest

import _lumra

NOT_FOUND = "database not found \u2014 specify dim to create a new one"
METRIC_ERROR = "metric must be 'cosine', 'euclidean'/'l2', or 'dot'/'dot_product'"


def vec(i, dim=4):
    return [float(i), float(i) / 2, -float(i), 1.0][:dim]


def test_open_without_dim_needs_saved_files(tmp_path):
    path = str(tmp_path / "c")
    with pytest.raises(ValueError) as info:
        _lumra.Database(path)
    assert str(info.value) == NOT_FOUND
    assert not os.path.exists(path)

    db = _lumra.Database(path, dim=4)
    db.add("a", vec(1), {"k": 1})
    del db
    # Changed but never saved: only the log exists, so opening needs dim.
    with pytest.raises(ValueError) as info:
        _lumra.Database(path)
    assert str(info.value) == unsaved_changes(path, 4)
    db = _lumra.Database(path, dim=4)
    assert db.get("a") == (vec(1), {"k": 1})
    db.save()
    del db
    assert "a" in _lumra.Database(path, metric="no such metric")


def unsaved_changes(path, dim):
    return (f"io error: collection at '{path}' holds unsaved changes of dimension {dim} and no saved files; "
            f"to recover them, open it with dim={dim} and the metric, m, ef_construction and quantize it was "
            "created with")


def file_bytes(path):
    return {name: (path / name).read_bytes() for name in sorted(os.listdir(path))}


def patch(name, offset, data):
    def damage(path):
        with open(path / name, "r+b") as f:
            f.seek(offset)
            f.write(data)
    return damage


def cut(name, n):
    return lambda path: os.truncate(path / name, os.path.getsize(path / name) - n)


def remove(name):
    return lambda path: os.remove(path / name)


# Each kind of damage to a saved collection of 50 entries, and the text its error must hold.
DAMAGE = [
    ("bad magic", patch("graph.lumra", 0, b"XXXX"), "magic"),
    ("wrong version", patch("graph.lumra", 4, b"\x63\0\0\0"), "version"),
    ("truncated graph", cut("graph.lumra", 10), ""),
    ("truncated vectors", cut("vectors.bin", 4), "vectors.bin"),
    ("missing vectors", remove("vectors.bin"), "vectors.bin"),
    ("missing graph", remove("graph.lumra"), "graph.lumra"),
]


@pytest.mark.parametrize("kind, damage, named", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damaged_collection_is_an_error_never_missing_or_new(tmp_path, kind, damage, named):
    path = tmp_path / "c"
    db = _lumra.Database(str(path), dim=4)
    db.add_many([f"id{i}" for i in range(50)], [vec(i) for i in range(50)], [{"i": i} for i in range(50)])
    db.save()
    del db
    damage(path)
    refused_by_every_opener(path, named)


def refused_by_every_opener(path, named):
    """Every way of opening the collection at path gives the loader's error naming the fault, and no file changes."""
    before = file_bytes(path)
    messages = set()
    for options in ({}, {"dim": 4}, {"dim": 8, "metric": "dot"}):
        with pytest.raises(ValueError) as info:
            _lumra.Database(str(path), **options)
        messages.add(str(info.value))
    client = _lumra.Client(str(path.parent))
    for call in (lambda: client.get_collection(path.name), lambda: client.get_or_create_collection(path.name, 4)):
        with pytest.raises(ValueError) as info:
            call()
        messages.add(str(info.value))
    assert len(messages) == 1, messages  # the loader's own error, whatever was asked
    (message,) = messages
    assert message.startswith(("io error: ", "corrupt data: ")) and named in message, message
    with pytest.raises(ValueError, match="already exists"):
        client.create_collection(path.name, 4)
    assert file_bytes(path) == before


def mark_decided(path):
    """Writes the marker of a save decided over the log as it is now."""
    log = path / "wal.lumra"
    length = log.stat().st_size if log.exists() else (1 << 64) - 1
    (path / "save.ready").write_bytes(struct.pack("<IBQ", 0x5653414C, 0, length))


def cut_vectors_temporary(path):
    (path / "vectors.tmp").write_bytes((path / "vectors.bin").read_bytes()[:10])


def foreign_graph_temporary(path):
    other = _lumra.Database(str(path.parent / "other"), dim=4)
    other.add_many([f"o{i}" for i in range(30)], [vec(i) for i in range(30)])
    other.save()
    (path / "graph.tmp").write_bytes((path.parent / "other" / "graph.lumra").read_bytes())


# A decided save (its marker written) whose temporary is damaged or another collection's.
DAMAGED_SAVES = [
    ("vectors.tmp cut to 10 bytes", cut_vectors_temporary, "vectors.bin holds 10 bytes, the graph asks for 400"),
    ("graph.tmp of another collection", foreign_graph_temporary, "the graph asks for 600"),
]


@pytest.mark.parametrize("kind, damage, named", DAMAGED_SAVES, ids=[d[0] for d in DAMAGED_SAVES])
def test_open_refused_for_a_damaged_temporary_renames_nothing(tmp_path, kind, damage, named):
    path = tmp_path / "c"
    db = _lumra.Database(str(path), dim=4)
    db.add_many([f"id{i}" for i in range(20)], [vec(i) for i in range(20)])
    db.save()
    db.add_many([f"late{i}" for i in range(5)], [vec(i) for i in range(5)])
    del db
    damage(path)
    mark_decided(path)
    refused_by_every_opener(path, named)
    # Without the damaged save the collection is whole: its saved entries and its log.
    os.remove(path / "save.ready")
    assert len(_lumra.Database(str(path))) == 25


def test_collection_holding_only_a_log_says_how_to_recover_it(tmp_path):
    client = _lumra.Client(str(tmp_path))
    db = client.create_collection("c", 4)
    db.add_many(["x", "y", "z"], [vec(1), vec(2), vec(3)])
    del db  # never saved, as after a kill
    path = tmp_path / "c"
    before = file_bytes(path)
    assert list(before) == ["wal.lumra"]
    assert client.list_collections() == ["c"]
    for open_it in (lambda: _lumra.Database(str(path)), lambda: client.get_collection("c"),
                    lambda: _lumra.Database(str(path), dim=8), lambda: client.get_or_create_collection("c", 8)):
        with pytest.raises(ValueError) as info:
            open_it()
        assert str(info.value) == unsaved_changes(path, 4)
    with pytest.raises(ValueError, match="^collection 'c' already exists$"):
        client.create_collection("c", 4)
    assert file_bytes(path) == before
    assert sorted(client.get_or_create_collection("c", 4).ids()) == ["x", "y", "z"]


def test_following_the_advice_for_a_log_alone_gives_the_collection_as_created(tmp_path):
    path = str(tmp_path / "c")
    created = {"dim": 4, "metric": "euclidean", "m": 6, "ef_construction": 40, "quantize": True}
    db = _lumra.Database(path, **created)
    db.add_many(["x", "y"], [vec(1), vec(2)])
    del db  # never saved: only the log tells of it, and the log keeps no parameter but the dimension
    with pytest.raises(ValueError) as info:
        _lumra.Database(path)
    assert str(info.value) == unsaved_changes(path, 4)
    advice = str(info.value).split("open it with ", 1)[1]
    named = [p for p in created if re.search(rf"\b{p}\b", advice)]
    db = _lumra.Database(path, **{p: created[p] for p in named})
    db.save()
    del db
    db = _lumra.Database(path)
    assert (db.dim, db.metric, sorted(db.ids())) == (4, "euclidean", ["x", "y"])
    with open(os.path.join(path, "graph.lumra"), "rb") as f:
        assert struct.unpack_from("<BII", f.read(21), 12) == (1, 6, 40)  # metric byte, m, ef_construction
    assert os.path.exists(os.path.join(path, "vectors.sq8"))


@pytest.mark.parametrize(
    "given, reported",
    [(None, "cosine"), ("cosine", "cosine"), ("euclidean", "euclidean"), ("l2", "euclidean"),
     ("dot", "dot_product"), ("dot_product", "dot_product")],
)
def test_metric_names_and_dim_are_reported(tmp_path, given, reported):
    db = _lumra.Database(str(tmp_path / "c"), dim=3, metric=given)
    assert db.metric == reported
    assert db.dim == 3
    db.add("a", [1.0, 2.0, 3.0])
    db.save()
    del db
    reopened = _lumra.Database(str(tmp_path / "c"))
    assert (reopened.metric, reopened.dim) == (reported, 3)


@pytest.mark.parametrize("metric", ["L2", "Cosine", "", "dot product"])
def test_unknown_metric_touches_nothing(tmp_path, metric):
    with pytest.raises(ValueError) as info:
        _lumra.Database(str(tmp_path / "c"), dim=4, metric=metric)
    assert str(info.value) == METRIC_ERROR
    assert not os.path.exists(tmp_path / "c")


@pytest.mark.parametrize(
    "options, message",
    [
        ({"dim": 0}, "dim must be at least 1"),
        ({"dim": 2**32}, "dim must be at most 4294967295"),
        ({"dim": 4, "m": 0}, "m must be at least 2"),
        ({"dim": 4, "m": 1}, "m must be at least 2"),
        ({"dim": 4, "m": 2**32}, "m must be at most 4294967295"),
        ({"dim": 4, "ef_construction": 2**32}, "ef_construction must be at most 4294967295"),
    ],
)
def test_creation_parameters_the_files_cannot_hold_are_refused(tmp_path, options, message):
    with pytest.raises(ValueError) as info:
        _lumra.Database(str(tmp_path / "c"), **options)
    assert str(info.value) == message
    assert not os.path.exists(tmp_path / "c")


def test_creation_limits_accept_their_edges(tmp_path):
    path = str(tmp_path / "c")
    db = _lumra.Database(path, dim=1, metric="l2", m=2, ef_construction=4294967295)
    db.add_many(["a", "b", "c"], [[1.0], [2.0], [3.0]])
    assert [r.id for r in db.search([2.1], k=2)] == ["b", "c"]


def test_three_adds_one_delete_then_compact(db):
    for i in range(3):
        db.add(f"v{i}", vec(i))
    assert db.delete("v1") is True
    assert db.delete("v1") is False
    assert (len(db), db.total_slots, db.deleted_count) == (2, 3, 1)
    assert "v1" not in db and "v0" in db and "ghost" not in db
    db.compact()
    assert (len(db), db.total_slots, db.deleted_count) == (2, 2, 0)
    assert sorted(db.ids()) == ["v0", "v2"]
    assert db.get("v2") == (vec(2), None)


def test_get_returns_float32_values_and_copies(db):
    db.add("a", [0.1, 1e39, -0.0, 3.0], {"tags": ["x"], "n": 1})
    vector, metadata = db.get("a")
    assert vector == [float(np.float32(0.1)), float("inf"), -0.0, 3.0]
    assert all(type(x) is float for x in vector)
    vector[0] = 99.0
    metadata["tags"].append("y")
    assert db.get("a") == ([float(np.float32(0.1)), float("inf"), -0.0, 3.0], {"n": 1, "tags": ["x"]})
    with pytest.raises(ValueError, match="^id 'ghost' not found$"):
        db.get("ghost")


def test_writes_reads_and_filters(db):
    db.add("a", vec(1), {"color": "red", "n": 1})
    db.upsert("b", vec(2), {"color": "blue", "n": 5})
    db.upsert("a", vec(3), {"color": "red", "n": 9})
    db.update("b", metadata={"color": "red", "n": 2})
    db.update("b", vector=vec(4))
    assert db.get("a") == (vec(3), {"color": "red", "n": 9})
    assert db.get("b") == (vec(4), {"color": "red", "n": 2})
    with pytest.raises(ValueError, match="^id 'ghost' not found$"):
        db.update("ghost", metadata={})

    assert db.count() == 2
    assert db.count({"color": "red"}) == 2
    assert db.count({"n": {"$gt": 5}}) == 1
    assert db.count({}) == 0
    hits = db.search(vec(3), k=2, where_filter={"n": {"$lt": 5}})
    assert [h.id for h in hits] == ["b"]
    assert [h.id for h in db.search(vec(3), k=2, max_distance=0.0)] == ["a"]
    many = db.search_many(np.array([vec(3), vec(4)], dtype=np.float32), k=1)
    assert [[h.id for h in row] for row in many] == [["a"], ["b"]]
    assert db.delete_many(["a", "ghost", "a"]) == 1
    assert db.ids() == ["b"]


def test_add_many_and_upsert_many_from_numpy(db):
    vectors = np.arange(12, dtype=np.float32).reshape(3, 4)
    db.add_many(["a", "b", "c"], vectors, [{"i": 0}, None, {"i": 2}])
    assert db.get("b") == ([4.0, 5.0, 6.0, 7.0], None)
    db.upsert_many(["c", "d"], np.asfortranarray(vectors[:2]), None)
    assert db.get("c") == ([0.0, 1.0, 2.0, 3.0], None)
    assert db.get("d") == ([4.0, 5.0, 6.0, 7.0], None)
    with pytest.raises(ValueError, match="^id 'a' already exists, use upsert instead$"):
        db.add_many(["a"], vectors[:1])
    assert len(db) == 4


@pytest.mark.parametrize(
    "args, message",
    [
        ((["a", "b"], [[1.0] * 4] * 3, [{}]), "ids length (2) != vectors length (3)"),
        ((["a", "b"], [[1.0] * 4] * 2, [{}]), "metadatas length (1) != ids length (2)"),
        ((["a", "b"], [[1.0] * 4] * 2, [{"a": 1}, "x"]), "metadatas must be list of dicts or None"),
        ((["a", "b"], [[1.0] * 4, [1.0] * 3], None), "dimension mismatch: expected 4, got 3"),
        ((["a", "b"], [[1.0] * 3, [1.0] * 4], None), "dimension mismatch: expected 4, got 3"),
        ((["a", "a"], [[1.0] * 4] * 2, None), "id 'a' already exists, use upsert instead"),
    ],
)
def test_batch_errors_change_nothing(db, args, message):
    with pytest.raises(ValueError) as info:
        db.add_many(*args)
    assert str(info.value) == message
    assert len(db) == 0 and db.total_slots == 0


def test_quantize_flag_decides_the_sq8_file(tmp_path):
    path = tmp_path / "q"
    db = _lumra.Database(str(path), dim=4, quantize=True)
    assert db.quantized_search is False
    db.enable_quantized_search()
    assert db.quantized_search is False  # nothing to train on yet
    db.add_many([f"v{i}" for i in range(20)], [vec(i) for i in range(20)])
    db.enable_quantized_search()
    assert db.quantized_search is True
    db.disable_quantized_search()
    assert db.quantized_search is False
    db.save()
    assert (path / "vectors.sq8").exists()
    del db
    db = _lumra.Database(str(path))
    assert db.quantized_search is True
    assert db.stats()["uses_quantized_search"] is True

    plain = tmp_path / "p"
    db = _lumra.Database(str(plain), dim=4)
    db.add("a", vec(1))
    db.enable_quantized_search()
    assert db.quantized_search is True
    db.save()
    assert not (plain / "vectors.sq8").exists()
    del db
    assert _lumra.Database(str(plain)).quantized_search is False


def test_with_block_saves_on_exit_even_when_it_raises(tmp_path):
    path = str(tmp_path / "c")
    db = _lumra.Database(path, dim=4)
    with pytest.raises(RuntimeError, match="boom"):
        with db as inner:
            assert inner is db
            db.add("a", vec(1))
            raise RuntimeError("boom")
    assert not os.path.exists(os.path.join(path, "wal.lumra"))
    with db:
        db.add("b", vec(2))
    assert db.__exit__() is False
    assert db.__exit__(ValueError, ValueError("x"), None) is False
    del db
    assert sorted(_lumra.Database(path).ids()) == ["a", "b"]


def test_dropping_the_object_saves_nothing_and_the_log_replays(tmp_path):
    path = str(tmp_path / "c")
    db = _lumra.Database(path, dim=4)
    db.add("kept", vec(1))
    db.save()
    db.add("logged", vec(2), {"x": 1})
    db.delete("kept")
    del db
    # Without dim the saved files alone decide; the log replays on top of them.
    db = _lumra.Database(path)
    assert db.ids() == ["logged"]
    assert db.get("logged") == (vec(2), {"x": 1})


STATS_KEYS = ["num_vectors", "num_deleted", "num_layers", "avg_degree_layer0", "max_degree_layer0",
              "min_degree_layer0", "memory_vectors_bytes", "memory_graph_bytes", "memory_quantized_bytes",
              "uses_brute_force", "uses_quantized_search"]


def test_stats_keys_and_values(db):
    empty = db.stats()
    assert list(empty) == STATS_KEYS
    assert empty == dict.fromkeys(STATS_KEYS, 0) | {"avg_degree_layer0": 0.0, "uses_brute_force": True,
                                                      "uses_quantized_search": False}
    assert type(empty["avg_degree_layer0"]) is float
    db.add_many(["a", "b", "c"], [vec(1), vec(2), vec(3)])
    db.delete("c")
    s = db.stats()
    assert list(s) == STATS_KEYS
    assert (s["num_vectors"], s["num_deleted"], s["memory_vectors_bytes"]) == (2, 1, 3 * 4 * 4)
    db.enable_quantized_search()
    assert db.stats()["memory_quantized_bytes"] == 8 * 4 + 3 * 4


DOCS = {
    "add": ("($self, id, vector, metadata=None)", None),
    "upsert": ("($self, id, vector, metadata=None)", "Add or update a vector."),
    "add_many": ("($self, ids, vectors, metadatas=None)", None),
    "search": ("($self, vector, k=10, ef_search=None, where_filter=None, max_distance=None)",
               "Search for the k nearest neighbors.\n"
               "Returns list of SearchResult objects with .id, .distance, .metadata attributes.\n"
               '`where_filter`: optional dict like {"field": "value"} or {"field": {"$ne": "value"}}\n'
               "`max_distance`: optional float \u2014 discard results beyond this distance."),
    "search_many": ("($self, vectors, k=10, ef_search=None, where_filter=None, max_distance=None)",
                    "Search multiple queries in parallel. Returns list of list of SearchResult.\n"
                    "`where_filter`: optional metadata filter (same syntax as search).\n"
                    "`max_distance`: optional float \u2014 discard results beyond this distance."),
    "get": ("($self, id)", None),
    "delete": ("($self, id)", None),
    "delete_many": ("($self, ids)", None),
    "update": ("($self, id, vector=None, metadata=None)", None),
    "upsert_many": ("($self, ids, vectors, metadatas=None)",
                    "Batch upsert \u2014 inserts new vectors, updates existing ones."),
    "count": ("($self, where_filter=None)", "Count vectors matching a filter, or all vectors if no filter."),
    "ids": ("($self)", None),
    "save": ("($self)", None),
    "compact": ("($self)", "Rebuild the index with only live vectors, reclaiming deleted slots.\n"
                           "Call this after many deletes to reduce memory usage and disk size."),
    "enable_quantized_search": (
        "($self)", "Enable quantized search: uses SQ8 quantized vectors for faster HNSW traversal\n"
                   "with full-precision re-ranking. Automatically enabled when quantize=True is set."),
    "disable_quantized_search": ("($self)", "Disable quantized search."),
    "stats": ("($self)", "Get graph-level statistics for diagnostics.\n"
                         "Returns a dict with keys: num_vectors, num_deleted, num_layers, avg_degree_layer0,\n"
                         "max_degree_layer0, min_degree_layer0, memory_vectors_bytes, memory_graph_bytes,\n"
                         "memory_quantized_bytes, uses_brute_force, uses_quantized_search."),
    "__enter__": ("($self)", "Context manager: auto-save on exit."),
    "__exit__": ("($self, _exc_type=None, _exc_val=None, _exc_tb=None)", None),
    "export_json": ("($self, path, pretty=False)", "Export all vectors and metadata to a JSON file."),
    "import_json": ("($self, path)", "Import vectors from a JSON file into this database (upsert semantics)."),
}

PROPERTY_DOCS = {
    "quantized_search": "Whether quantized search is currently enabled.",
    "deleted_count": "Number of deleted slots that haven't been reclaimed.",
    "total_slots": "Total allocated slots (active + deleted).",
    "dim": None,
    "metric": None,
}


def test_items_with_their_signatures_and_docs():
    public = {name for name in vars(_lumra.Database) if not name.startswith("_")}
    assert public | {"__enter__", "__exit__"} == set(DOCS) | set(PROPERTY_DOCS)
    for name, (signature, doc) in DOCS.items():
        method = getattr(_lumra.Database, name)
        assert (method.__text_signature__, method.__doc__) == (signature, doc), name
    for name, doc in PROPERTY_DOCS.items():
        assert getattr(_lumra.Database, name).__doc__ == doc, name


def test_properties_are_read_only(db):
    for name in PROPERTY_DOCS:
        with pytest.raises(AttributeError):
            setattr(db, name, 1)


def _nearest_matching(rows, query, matches, k):
    """Ids of the k entries nearest to query by cosine distance among those matching."""
    rows = rows.astype(np.float64)
    d = 1.0 - (rows @ query) / (np.linalg.norm(rows, axis=1) * np.linalg.norm(query))
    order = [i for i in np.argsort(d, kind="stable") if matches(i)]
    return [f"e{i}" for i in order[:k]]


def test_filtered_search_on_the_graph_returns_every_match_up_to_k(make_db):
    # 2,000 rows of 5,000 dims reach the graph (live count * dim = 10,000,000).
    dim, n = 5000, 2000
    rng = np.random.default_rng(3)
    basis = rng.standard_normal((12, dim))
    rows = (rng.standard_normal((n + 4, 12)) @ basis + 0.05 * rng.standard_normal((n + 4, dim))).astype(np.float32)
    queries, rows = rows[n:].astype(np.float64), rows[:n]
    db = make_db(dim=dim, metric="cosine", m=8, ef_construction=40)
    # One by one, so that no worker's timing shapes the graph the recall bound is held to.
    for i in range(n):
        db.add(f"e{i}", rows[i], {"g": i % 1000, "p": i % 100, "d": i % 10, "r": i})
    assert db.stats()["uses_brute_force"] is False
    cases = [
        ({"g": 7}, lambda i: i % 1000 == 7),
        ({"p": {"$in": [3, 4]}}, lambda i: i % 100 in (3, 4)),
        ({"d": 1}, lambda i: i % 10 == 1),
        ({"r": {"$lt": 30}}, lambda i: i < 30),
        ({"d": {"$ne": 0}}, lambda i: i % 10 != 0),
    ]
    for where, matches in cases:
        many = db.search_many(queries.tolist(), k=10, where_filter=where)
        found = 0
        for query, row in zip(queries, many):
            hits = db.search(query, k=10, where_filter=where)
            want = _nearest_matching(rows, query, matches, 10)
            assert len(hits) == min(10, db.count(where)) == len(want), where
            assert [h.id for h in hits] == [h.id for h in row]
            found += len(set(h.id for h in hits) & set(want))
        assert found >= 0.9 * len(want) * len(queries), where


def test_exact_euclidean_self_queries_find_themselves_at_zero(make_db):
    # Pixel rows 0-255 and each one's twin one grey level away in one pixel.
    rng = np.random.default_rng(5)
    rows = rng.integers(0, 256, size=(100, 784)).astype(np.float64)
    twins = rows.copy()
    twins[np.arange(100), np.arange(100)] += 1
    db = make_db(dim=784)
    db.add_many([f"r{i}" for i in range(100)] + [f"t{i}" for i in range(100)], np.vstack([rows, twins]))
    for i in range(0, 100, 7):
        hits = db.search(rows[i], k=2)
        assert [(h.id, h.distance) for h in hits] == [(f"r{i}", 0.0), (f"t{i}", 1.0)]
        assert [h.id for h in db.search(list(rows[i]), k=5, max_distance=0.0)] == [f"r{i}"]


def test_exact_cosine_distances_hold_across_deletes_filters_and_reopen(tmp_path):
    # Rows where an f32 cosine from stored norms differs from the kernel, or
    # where f32 squares overflow: each row's distance must stay the same after
    # an unrelated row comes and goes, under a filter every row passes and
    # after a reopen, and rows beyond the f32 range must rank by their true
    # distance.
    rng = np.random.default_rng(9)
    pixels = rng.integers(0, 256, size=(30, 784)).astype(np.float64)
    twins = pixels.copy()
    twins[np.arange(30), np.arange(30)] = np.where(twins[np.arange(30), np.arange(30)] == 255, 254,
                                                    twins[np.arange(30), np.arange(30)] + 1)
    huge = rng.standard_normal((40, 16))
    huge[::8] *= 1e20
    cases = {
        "rows near the f32 limit": huge,
        "300 rows near 200 in 48-d": rng.integers(190, 211, size=(300, 48)).astype(np.float64),
        "pixel rows and copies one grey level off": np.vstack([pixels, twins]),
    }
    for case, (name, rows) in enumerate(cases.items()):
        n, dim = rows.shape
        path = os.path.join(tmp_path, f"case{case}")
        db = _lumra.Database(path, dim=dim, metric="cosine")
        db.add_many([f"r{i}" for i in range(n)], rows, [{"all": 1}] * n)
        queries = list(range(0, n, 7))

        def answers(**options):
            return [[(h.id, h.distance) for h in db.search(rows[q], k=n, **options)] for q in queries]

        before = answers()
        assert answers(where_filter={"all": 1}) == before, name
        for q, got in zip(queries, before):
            true = 1 - rows @ rows[q] / (np.linalg.norm(rows, axis=1) * np.linalg.norm(rows[q]))
            ranked = [true[int(i[1:])] for i, _ in got]
            assert all(a <= b + 1e-6 for a, b in zip(ranked, ranked[1:])), name
        db.add("other", rows[1] + 1.0)
        db.delete("other")
        assert answers() == before, name
        assert answers(where_filter={"all": 1}) == before, name
        db.save()
        del db
        db = _lumra.Database(path)
        assert answers() == before, name
