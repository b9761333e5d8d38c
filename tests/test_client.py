import os
import struct

import pytest

import _lumra

METRIC_ERROR = "metric must be 'cosine', 'euclidean'/'l2', or 'dot'/'dot_product'"
BAD_CHARACTERS = "invalid collection name: name must be alphanumeric, hyphens, or underscores"


def saved(client, name, dim=3, **options):
    db = client.create_collection(name, dim, **options)
    db.add("a", [1.0] * dim)
    db.save()
    return db


def graph_header(path):
    """dim, metric byte, m and ef_construction from a saved graph file."""
    with open(os.path.join(path, "graph.lumra"), "rb") as f:
        _magic, _version, dim, metric, m, ef = struct.unpack("<IIIBII", f.read(21))
    return dim, metric, m, ef


def test_constructor_creates_the_tree_and_refuses_a_file(tmp_path):
    root = tmp_path / "a" / "b"
    _lumra.Client(str(root))
    assert root.is_dir()
    _lumra.Client(str(root))  # an existing directory is fine
    (tmp_path / "file").write_text("x")
    with pytest.raises(ValueError, match=r"^io error: File exists \(os error 17\)$"):
        _lumra.Client(str(tmp_path / "file"))
    with pytest.raises(ValueError, match=r"^io error: Not a directory \(os error 20\)$"):
        _lumra.Client(str(tmp_path / "file" / "sub"))


def test_empty_path_means_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    client = _lumra.Client("")
    assert os.listdir(tmp_path) == []
    with pytest.raises(ValueError, match=r"^io error: No such file or directory \(os error 2\)$"):
        client.list_collections()
    client.create_collection("here", 2)
    assert (tmp_path / "here").is_dir()


def test_create_get_list_delete(tmp_path):
    client = _lumra.Client(str(tmp_path))
    db = client.create_collection("docs", 3, metric="l2")
    assert (db.dim, db.metric) == (3, "euclidean")
    assert client.list_collections() == []  # nothing written yet
    db.add("x", [1.0, 2.0, 3.0], {"k": "v"})
    assert client.list_collections() == ["docs"]  # its log holds the entry
    db.save()
    assert client.list_collections() == ["docs"]

    other = client.get_collection("docs")
    assert other.get("x") == ([1.0, 2.0, 3.0], {"k": "v"})
    other.add("y", [0.0, 0.0, 1.0])
    assert "y" in db  # two objects, one collection
    del db, other

    assert client.delete_collection("docs") is True
    assert client.delete_collection("docs") is False
    assert not (tmp_path / "docs").exists()
    assert client.list_collections() == []


def test_get_or_create_keeps_a_saved_collection(tmp_path):
    client = _lumra.Client(str(tmp_path))
    saved(client, "c", dim=3, metric="dot")
    db = client.get_or_create_collection("c", 8, metric="cosine")
    assert (db.dim, db.metric, len(db)) == (3, "dot_product", 1)
    fresh = client.get_or_create_collection("new", 5)
    assert (fresh.dim, fresh.metric) == (5, "cosine")
    fresh.add("a", [1.0] * 5)
    del fresh
    # Unsaved, its directory exists: creation refuses it, get_or_create replays its log.
    with pytest.raises(ValueError, match=r"^collection 'new' already exists$"):
        client.create_collection("new", 5)
    assert "a" in client.get_or_create_collection("new", 5)


@pytest.mark.parametrize("occupant", ["dir", "file"])
def test_anything_at_the_path_counts_as_existing(tmp_path, occupant):
    client = _lumra.Client(str(tmp_path))
    target = tmp_path / "c"
    target.mkdir() if occupant == "dir" else target.write_text("x")
    with pytest.raises(ValueError) as info:
        client.create_collection("c", 3)
    assert str(info.value) == "collection 'c' already exists"


def test_creation_options_reach_the_files(tmp_path):
    client = _lumra.Client(str(tmp_path))
    saved(client, "defaults", m=None, ef_construction=None)
    saved(client, "custom", metric="dot", m=8, ef_construction=50, quantize=True)
    db = client.get_or_create_collection("goc", 2)
    db.add("a", [1.0, 0.0])
    db.save()
    assert graph_header(tmp_path / "defaults") == (3, 0, 16, 200)
    assert graph_header(tmp_path / "custom") == (3, 2, 8, 50)
    assert graph_header(tmp_path / "goc") == (2, 0, 16, 200)
    assert (tmp_path / "custom" / "vectors.sq8").exists()
    assert not (tmp_path / "defaults" / "vectors.sq8").exists()


@pytest.mark.parametrize("value", [None, 1])
def test_quantize_must_be_a_bool(tmp_path, value):
    client = _lumra.Client(str(tmp_path))
    with pytest.raises(TypeError, match=r"^argument 'quantize': "):
        client.create_collection("c", 3, quantize=value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "call",
    [lambda c: c.create_collection("c", 0), lambda c: c.create_collection("c", 4, m=1),
     lambda c: c.create_collection("c", 2**32), lambda c: c.get_or_create_collection("c", 0)],
)
def test_creation_limits_are_checked_before_the_disk(tmp_path, call):
    client = _lumra.Client(str(tmp_path))
    with pytest.raises(ValueError, match=r"^(dim|m) must be at (least|most) \d+$"):
        call(client)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "name, message",
    [
        ("", "invalid collection name: name cannot be empty"),
        ("a.b", BAD_CHARACTERS),
        ("a b", BAD_CHARACTERS),
        ("..", "invalid collection name: name cannot contain path separators or be '.' or '..'"),
        ("a/b", "invalid collection name: name cannot contain path separators or be '.' or '..'"),
    ],
)
def test_names_are_checked_by_every_method(tmp_path, name, message):
    client = _lumra.Client(str(tmp_path))
    for call in (lambda: client.create_collection(name, 3), lambda: client.get_collection(name),
                 lambda: client.get_or_create_collection(name, 3), lambda: client.delete_collection(name)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert os.listdir(tmp_path) == []


def test_metric_is_checked_before_the_name(tmp_path):
    client = _lumra.Client(str(tmp_path))
    for call in (lambda: client.create_collection("a.b", 3, metric="L2"),
                 lambda: client.get_or_create_collection("a.b", 3, metric="L2")):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == METRIC_ERROR


def test_delete_refuses_a_plain_file(tmp_path):
    client = _lumra.Client(str(tmp_path))
    (tmp_path / "f").write_text("keep")
    with pytest.raises(ValueError, match=r"^io error: Not a directory \(os error 20\)$"):
        client.delete_collection("f")
    assert (tmp_path / "f").read_text() == "keep"


def test_delete_removes_links_and_never_their_targets(tmp_path):
    outside = tmp_path / "outside"
    (outside / "sub").mkdir(parents=True)
    (outside / "precious").write_text("keep")
    (outside / "sub" / "deep").write_text("keep")
    client = _lumra.Client(str(tmp_path / "root"))
    saved(client, "c")
    planted = tmp_path / "root" / "c"
    os.symlink(outside, planted / "dir_link")
    os.symlink(outside / "precious", planted / "file_link")
    (planted / "nested").mkdir()
    os.symlink(outside / "sub", planted / "nested" / "link")

    assert client.delete_collection("c") is True
    assert not os.path.lexists(planted)
    assert (outside / "precious").read_text() == "keep"
    assert (outside / "sub" / "deep").read_text() == "keep"

    # A link at the collection path itself goes as a link.
    saved(client, "real")
    os.symlink(tmp_path / "root" / "real", tmp_path / "root" / "alias")
    assert client.delete_collection("alias") is True
    assert not os.path.lexists(tmp_path / "root" / "alias")
    assert client.get_collection("real").ids() == ["a"]


def test_listing_rules(tmp_path):
    client = _lumra.Client(str(tmp_path))
    for name in ["ab", "a_b", "B", "a", "a-b", "A"]:
        saved(client, name)
    (tmp_path / "dotted.name").mkdir()
    (tmp_path / "dotted.name" / "graph.lumra").mkdir()  # any object of that name counts
    (tmp_path / "no_graph").mkdir()
    (tmp_path / "plain_file").write_text("x")
    os.symlink(tmp_path / "a", tmp_path / "link_to_a")
    not_utf8 = os.path.join(os.fsencode(tmp_path), b"not_utf8_\xff")
    os.mkdir(not_utf8)
    open(os.path.join(not_utf8, b"graph.lumra"), "wb").close()

    # A name that every other method refuses is not listed.
    assert client.list_collections() == ["A", "B", "a", "a-b", "a_b", "ab"]
    with pytest.raises(ValueError, match=f"^{BAD_CHARACTERS}$"):
        client.get_collection("dotted.name")
    # Not listed, yet opened through the link.
    assert client.get_collection("link_to_a").ids() == ["a"]


@pytest.mark.parametrize("made_again", [False, True])
def test_a_deletion_cut_short_is_never_listed_and_the_next_deletion_clears_it(tmp_path, made_again):
    client = _lumra.Client(str(tmp_path))
    saved(client, "c")
    # What a power loss in the middle of delete_collection("c") leaves behind.
    os.rename(tmp_path / "c", tmp_path / ".c.removing")
    if made_again:
        saved(client, "c", dim=2)
    listed = client.list_collections()
    assert listed == (["c"] if made_again else [])
    assert [client.get_collection(name).dim for name in listed] == ([2] if made_again else [])
    assert client.delete_collection("c") is made_again
    assert os.listdir(tmp_path) == []
    assert client.delete_collection("c") is False


CLIENT_DOCS = {
    "create_collection": ("($self, name, dim, metric=None, m=None, ef_construction=None, quantize=False)",
                          "Create a new collection. Fails if it already exists."),
    "get_collection": ("($self, name)", "Get an existing collection by name."),
    "get_or_create_collection": ("($self, name, dim, metric=None)", "Get or create a collection."),
    "delete_collection": ("($self, name)", "Delete a collection and all its data."),
    "list_collections": ("($self)", "List all collection names."),
}


def test_methods_with_their_signatures_and_docs(tmp_path):
    assert {name for name in vars(_lumra.Client) if not name.startswith("_")} == set(CLIENT_DOCS)
    for name, (signature, doc) in CLIENT_DOCS.items():
        method = getattr(_lumra.Client, name)
        assert (method.__text_signature__, method.__doc__) == (signature, doc), name
    with pytest.raises(TypeError):
        _lumra.Client(str(tmp_path)).list_collections(1)
