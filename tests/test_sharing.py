import os
import shutil
import subprocess
import sys

import pytest

import _lumra


def vec(i):
    return [float(i), 1.0, 0.0, -1.0]


def by_database(root, name):
    return lambda: _lumra.Database(os.path.join(root, name), dim=4)


def by_client(root, name):
    return lambda: _lumra.Client(str(root)).get_or_create_collection(name, 4)


@pytest.mark.parametrize("opener", [by_database, by_client])
@pytest.mark.parametrize("first_saver", ["a", "b"])
def test_two_objects_on_one_path_keep_every_write(tmp_path, opener, first_saver):
    open_it = opener(tmp_path, "c")
    a = open_it()
    a.add("base", vec(0))
    a.save()
    b = open_it()
    a.add("from_a", vec(1))
    b.add("from_b", vec(2))
    assert sorted(a.ids()) == sorted(b.ids()) == ["base", "from_a", "from_b"]
    first, second = (a, b) if first_saver == "a" else (b, a)
    first.save()
    second.upsert("late", vec(3))
    second.save()
    del a, b, first, second
    assert sorted(open_it().ids()) == ["base", "from_a", "from_b", "late"]


def test_every_spelling_of_the_path_reaches_the_same_collection(tmp_path):
    path = tmp_path / "c"
    db = _lumra.Database(str(path), dim=4, metric="euclidean")
    db.add("a", vec(1))
    (tmp_path / "sub").mkdir()
    os.symlink(path, tmp_path / "link")
    spellings = [str(path) + "/", str(tmp_path / "link"), str(tmp_path / "sub" / ".." / "c"), f"{tmp_path}//c"]
    for i, spelling in enumerate(spellings):
        # The open collection keeps its own parameters, as a saved one does.
        for other in (_lumra.Database(spelling), _lumra.Database(spelling, dim=8, metric="dot", quantize=True)):
            assert (other.dim, other.metric, len(other)) == (4, "euclidean", 1 + i)
        other.add(f"via{i}", vec(i))
    assert len(db) == 1 + len(spellings)
    del db, other
    assert len(_lumra.Database(str(path), dim=4)) == 1 + len(spellings)


def files_in(directory):
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir())}


@pytest.mark.parametrize("move", ["rename", "chdir", "relink"])
def test_an_open_collection_stays_with_the_directory_it_opened(tmp_path, monkeypatch, move):
    """After its path names another directory, writes and saves still go to the one it opened."""
    ours, other = tmp_path / "ours", tmp_path / "other"
    ours.mkdir()
    other.mkdir()
    monkeypatch.chdir(tmp_path)
    path = {"rename": str(ours), "chdir": "ours", "relink": str(tmp_path / "link")}[move]
    if move == "relink":
        os.symlink(ours, path)
    db = _lumra.Database(path, dim=4)
    db.add("x", vec(1))
    db.save()
    if move == "chdir":
        monkeypatch.chdir(other)
    else:
        if move == "rename":
            other.rmdir()
            os.rename(ours, other)
            ours, other = other, ours
        else:
            os.remove(path)
            os.symlink(other, path)
        theirs = _lumra.Database(path, dim=4)
        theirs.add("z", vec(9))
        theirs.save()
        del theirs
    before = files_in(other)
    db.add("y", vec(2))
    db.save()
    db.add("w", vec(3))
    assert files_in(other) == before
    del db
    assert sorted(_lumra.Database(str(ours)).ids()) == ["w", "x", "y"]


# Run in a fresh interpreter: prints what opening (or deleting) the collection gave.
CHILD = """
import sys
import _lumra
root, name, action = sys.argv[1:]
try:
    if action == "open":
        print("opened", len(_lumra.Database(root + "/" + name, dim=4)))
    else:
        print("deleted", _lumra.Client(root).delete_collection(name))
except ValueError as e:
    print(e)
"""


def in_another_process(root, name, action):
    done = subprocess.run([sys.executable, "-c", CHILD, str(root), name, action], capture_output=True, text=True,
                          timeout=120, check=True)
    return done.stdout.strip()


@pytest.mark.parametrize("holder", ["database", "client"])
def test_another_process_is_refused_until_the_holder_is_gone(tmp_path, holder):
    db = by_database(tmp_path, "c")() if holder == "database" else by_client(tmp_path, "c")()
    db.add("a", vec(1))
    db.save()
    again = _lumra.Database(str(tmp_path / "c"))  # the second object holds it too
    held = f"io error: collection at '{tmp_path}/c' is open in another process"
    assert in_another_process(tmp_path, "c", "open") == held
    assert in_another_process(tmp_path, "c", "delete") == held
    del db
    assert in_another_process(tmp_path, "c", "open") == held
    del again
    assert in_another_process(tmp_path, "c", "open") == "opened 1"
    assert in_another_process(tmp_path, "c", "delete") == "deleted True"
    assert not (tmp_path / "c").exists()


def file_bytes(path):
    return {name: (path / name).read_bytes() for name in sorted(os.listdir(path))}


@pytest.mark.parametrize("saved", [True, False])
def test_delete_collection_refuses_an_open_collection(tmp_path, saved):
    client = _lumra.Client(str(tmp_path))
    db = client.create_collection("c", 4)
    db.add("a", vec(1))
    if saved:
        db.save()
    other = _lumra.Database(str(tmp_path / "c"), dim=4)
    before = file_bytes(tmp_path / "c")
    for _ in range(2):
        with pytest.raises(ValueError) as info:
            client.delete_collection("c")
        assert str(info.value) == f"io error: collection at '{tmp_path}/c' is open in this process"
        assert file_bytes(tmp_path / "c") == before
        del db
        db = other
    db.add("b", vec(2))
    db.save()
    del db, other
    assert sorted(client.get_collection("c").ids()) == ["a", "b"]
    assert client.delete_collection("c") is True
    assert client.list_collections() == []


# Run in a fresh interpreter: opens the collection at the path, says so, and holds it until stdin closes.
HOLDER = """
import sys
import _lumra
db = _lumra.Database(sys.argv[1])
print("holding", len(db), flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("holder", ["this process", "another process"])
@pytest.mark.parametrize("inner", ["inner", "x/y/inner"])
def test_delete_collection_refuses_a_tree_holding_an_open_collection(tmp_path, holder, inner):
    client = _lumra.Client(str(tmp_path))
    nested = tmp_path / "a" / inner
    db = _lumra.Database(str(nested), dim=4)
    db.add("a", vec(1))
    db.save()
    db.add("b", vec(2))
    if holder == "another process":
        del db
        child = subprocess.Popen([sys.executable, "-c", HOLDER, str(nested)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "holding 2"
    before = file_bytes(nested)
    with pytest.raises(ValueError) as info:
        client.delete_collection("a")
    assert str(info.value) == f"io error: collection at '{nested}' is open in {holder}"
    assert file_bytes(nested) == before
    if holder == "another process":
        child.communicate("", timeout=120)
    else:
        db.add("c", vec(3))
        db.save()
        del db
    assert len(_lumra.Database(str(nested))) == (2 if holder == "another process" else 3)
    assert client.delete_collection("a") is True
    assert not (tmp_path / "a").exists()


def move_to_another_file_system(path):
    """What shutil.move does across file systems: a copy, then the old tree removed."""
    shutil.copytree(path, str(path) + ".elsewhere")
    shutil.rmtree(path)


@pytest.mark.parametrize("remove", [shutil.rmtree, move_to_another_file_system], ids=["rmtree", "move"])
@pytest.mark.parametrize("saved_first", [False, True], ids=["log open", "right after a save"])
def test_a_write_to_a_removed_collection_is_refused_naming_it(tmp_path, remove, saved_first):
    path = tmp_path / "c"
    db = _lumra.Database(str(path), dim=4)
    db.add("a", vec(1))
    if saved_first:
        db.save()
    remove(path)
    removed = f"io error: collection at '{path}' was removed while it was open; the change was not made"
    for write in (lambda: db.add("b", vec(2)), lambda: db.upsert_many(["c", "d"], [vec(3), vec(4)]),
                  lambda: db.delete("a")):
        with pytest.raises(ValueError) as info:
            write()
        assert str(info.value) == removed
    assert db.ids() == ["a"]
    with pytest.raises(ValueError, match="was removed while it was open; nothing was saved"):
        db.save()
