"""A child made by fork() (multiprocessing's default start method on Linux) may
read the collections it inherits but never change them, and never keeps its
parent's lock: the parent's writes are the only ones that reach the files."""

import ast
import ctypes
import gc
import multiprocessing
import os
import platform
import select
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import _lumra

FORK = multiprocessing.get_context("fork")
# Long enough never to be what decides a test, only to end a hung one.
WAIT_S = 120


def vec(i):
    return [float(i), 1.0, 0.0, -1.0]


def refused(path):
    return (f"io error: cannot change the collection at '{path}': a forked child may read its parent's "
            "collection but not change it")


def forked(target):
    """Starts target in a child made by fork; Python warns that forking a process
    with threads (the engine's worker pool) is risky, which is what is tested."""
    child = FORK.Process(target=target)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="This process .* is multi-threaded", category=DeprecationWarning)
        child.start()
    return child


def in_child(fn):
    """What fn() gives in a child made by fork: its value, or the text of the ValueError it raised."""
    receive, send = FORK.Pipe(duplex=False)

    def run():
        try:
            out = fn()
        except ValueError as e:
            out = f"ValueError: {e}"
        send.send(out)

    child = forked(run)
    assert receive.poll(WAIT_S)
    out = receive.recv()
    child.join(WAIT_S)
    assert child.exitcode == 0
    return out


def file_bytes(path):
    return {name: (path / name).read_bytes() for name in sorted(os.listdir(path))}


# Every kind of change, each through the objects the child inherited.
WRITES = {
    "add": lambda db, client, other: db.add("child", vec(9)),
    "upsert": lambda db, client, other: db.upsert("base", vec(9), {"by": "child"}),
    "add_many": lambda db, client, other: db.add_many(["c1", "c2"], [vec(1), vec(2)]),
    "upsert_many": lambda db, client, other: db.upsert_many(["base", "c1"], np.ones((2, 4), np.float32)),
    "update": lambda db, client, other: db.update("base", metadata={"by": "child"}),
    "delete": lambda db, client, other: db.delete("base"),
    "delete_many": lambda db, client, other: db.delete_many(["base", "gone"]),
    "save": lambda db, client, other: db.save(),
    "compact": lambda db, client, other: db.compact(),
    "enable_quantized_search": lambda db, client, other: db.enable_quantized_search(),
    "disable_quantized_search": lambda db, client, other: db.disable_quantized_search(),
    "import_json": lambda db, client, other: db.import_json(other),
    "with exit": lambda db, client, other: db.__exit__(None, None, None),
    "delete_collection": lambda db, client, other: client.delete_collection("c"),
}


@pytest.mark.parametrize("parent_saves", [False, True], ids=["parent drops", "parent saves"])
@pytest.mark.parametrize("open_log", [False, True], ids=["no log", "open log"])
@pytest.mark.parametrize("kind", list(WRITES))
def test_a_forked_child_changes_nothing(tmp_path, kind, open_log, parent_saves):
    client = _lumra.Client(str(tmp_path / "root"))
    db = client.create_collection("c", 4, metric="euclidean")
    db.add("base", vec(0))
    db.add("gone", vec(5))
    db.delete("gone")  # a slot for compact to reclaim
    db.save()
    other = str(tmp_path / "import.json")
    exporter = _lumra.Database(str(tmp_path / "exporter"), dim=4)
    exporter.add("imported", vec(3))
    exporter.export_json(other)
    expected = ["base"]
    if open_log:
        db.add("p_before", vec(1))  # the log is open in the parent at the fork
        expected.append("p_before")
    path = tmp_path / "root" / "c"
    before = file_bytes(path)

    def write():
        WRITES[kind](db, client, other)
        return "done"

    assert in_child(write) == f"ValueError: {refused(path)}"
    assert file_bytes(path) == before
    # The parent goes on as if the child had never been.
    db.add("p_after", vec(2))
    expected.append("p_after")
    if parent_saves:
        db.save()
    del db
    reopened = client.get_or_create_collection("c", 4)
    assert sorted(reopened.ids()) == sorted(expected)
    assert reopened.get("base") == (vec(0), None)
    assert (reopened.total_slots, reopened.deleted_count) == (1 + len(expected), 1)


def test_a_forked_child_reads_its_copy(tmp_path):
    db = _lumra.Database(str(tmp_path / "c"), dim=4, metric="euclidean")
    rows = np.random.default_rng(3).random((400, 4), dtype=np.float32)
    db.add_many([f"id{i}" for i in range(400)], rows, [{"even": i % 2 == 0} for i in range(400)])
    db.delete("id7")
    db.save()
    db.upsert("id8", rows[9], {"even": False})  # unsaved: in the log and in memory
    export = tmp_path / "export.json"

    def reads():
        hits = db.search(rows[5], k=5, where_filter={"even": True})
        many = db.search_many(rows[:8], k=3)  # on the worker pool, which the child must bring up again
        db.export_json(str(export))
        return ([(h.id, h.distance, h.metadata) for h in hits], [[h.id for h in hs] for hs in many],
                db.get("id8"), len(db), "id7" in db, db.count({"even": True}), sorted(db.ids()), db.stats(),
                (db.dim, db.metric, db.total_slots, db.deleted_count, db.quantized_search), export.read_text())

    in_parent_before = reads()
    assert in_child(reads) == in_parent_before


def test_the_parent_lets_the_collection_go_while_its_child_lives(tmp_path):
    path = tmp_path / "c"
    held = [_lumra.Database(str(path), dim=4)]
    held[0].add("a", vec(1))
    held[0].save()
    held[0].add("b", vec(2))  # the log is open too
    ready, release, done = FORK.Event(), FORK.Event(), FORK.Event()
    receive, send = FORK.Pipe(duplex=False)

    def hold():
        ready.set()
        release.wait(WAIT_S)
        (db,) = held
        try:
            db.add("child", vec(3))
            answer = "written"
        except ValueError:
            answer = "refused"
        send.send((answer, sorted(db.ids())))
        held.clear()
        del db
        gc.collect()  # the child's copy goes, and must touch no file
        done.set()

    child = forked(hold)
    assert ready.wait(WAIT_S)
    held.clear()
    gc.collect()
    # Another process opens the collection while the child still holds its copy.
    script = ("import sys, _lumra\n"
              "db = _lumra.Database(sys.argv[1], dim=4)\n"
              "db.add('other', [0.0, 0.0, 1.0, 1.0])\n"
              "db.save()\n"
              "print(sorted(db.ids()))")
    opened = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True,
                            timeout=WAIT_S)
    release.set()
    assert (opened.stdout.strip(), opened.stderr) == ("['a', 'b', 'other']", "")
    assert done.wait(WAIT_S)
    assert receive.recv() == ("refused", ["a", "b"])
    child.join(WAIT_S)
    assert child.exitcode == 0
    assert sorted(_lumra.Database(str(path)).ids()) == ["a", "b", "other"]


# A Pool over a module-level collection, as a program would share one.
SHARED = None


def upsert_in_worker(i):
    try:
        SHARED.upsert(f"w{i}", vec(i))
        return "done"
    except ValueError as e:
        return str(e)


def search_in_worker(i):
    return [h.id for h in SHARED.search(vec(i), k=3)]


def test_pool_workers_search_a_module_level_collection_and_write_nothing(tmp_path):
    global SHARED
    path = tmp_path / "c"
    SHARED = _lumra.Database(str(path), dim=4, metric="euclidean")
    SHARED.add_many([f"id{i}" for i in range(30)], [vec(i) for i in range(30)])
    searched = [search_in_worker(i) for i in range(20)]
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="This process .* is multi-threaded", category=DeprecationWarning)
        with FORK.Pool(4) as pool:
            assert pool.map(upsert_in_worker, range(20)) == [refused(path)] * 20
            assert pool.map(search_in_worker, range(20)) == searched
    SHARED.save()
    SHARED = None
    gc.collect()
    assert sorted(_lumra.Database(str(path)).ids()) == sorted(f"id{i}" for i in range(30))


def forked_children(count, work):
    """Forks count children, each running work() and sending back what it gives;
    the answers in fork order, None for a child that had not answered within
    WAIT_S of the first fork (it is killed). Python warns that forking a process
    with threads is risky, which is what is tested."""
    children = []
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="This process .* is multi-threaded", category=DeprecationWarning)
        for _ in range(count):
            receive, send = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(receive)
                try:
                    answer = repr(work())
                except BaseException as e:  # the parent shows whatever went wrong
                    answer = repr(f"{type(e).__name__}: {e}")
                os.write(send, answer.encode())
                os._exit(0)
            os.close(send)
            children.append((pid, receive))
    deadline = time.monotonic() + WAIT_S
    answers = []
    for pid, receive in children:
        ready, _, _ = select.select([receive], [], [], max(0.0, deadline - time.monotonic()))
        answer = None
        if ready:
            chunks = []
            while chunk := os.read(receive, 1 << 16):
                chunks.append(chunk)
            answer = ast.literal_eval(b"".join(chunks).decode())
        else:
            os.kill(pid, signal.SIGKILL)
        os.close(receive)
        os.waitpid(pid, 0)
        answers.append(answer)
    return answers


ROWS = np.random.default_rng(11).random((200, 4), dtype=np.float32)

# Parent threads that write without pause; each holds the collection's locks
# for most of its time.
WRITERS = {
    "add": lambda db, round: db.add(f"a{round}", vec(round + 1)),
    "upsert_many": lambda db, round: db.upsert_many([f"u{i}" for i in range(200)], ROWS + round),
    "save": lambda db, round: db.save(),
}

# Each read answers with what it found, and with what len() says then: the two
# come from one state of the copy.
READS = {
    "search": lambda db: ([h.id for h in db.search(vec(0), k=1)], len(db) >= 1),
    "get": lambda db: (db.get("base"), len(db) >= 1),
    "count": lambda db: db.count() == len(db),
    "len": lambda db: len(db) == len(db.ids()),
    "ids": lambda db: sorted(db.ids()) == sorted(set(db.ids())) and len(db.ids()) == len(db),
}
READ_ANSWERS = {
    "search": (["base"], True),
    "get": ((vec(0), None), True),
    "count": True,
    "len": True,
    "ids": True,
}


@pytest.mark.parametrize("read", list(READS))
@pytest.mark.parametrize("writer", list(WRITERS))
def test_children_forked_beside_a_writing_thread_read_their_copy(tmp_path, writer, read):
    db = _lumra.Database(str(tmp_path / "c"), dim=4, metric="euclidean")
    db.add("base", vec(0))
    db.save()
    running, stop = threading.Event(), threading.Event()
    rounds = []

    def write():
        while not stop.is_set():
            WRITERS[writer](db, len(rounds))
            rounds.append(1)
            running.set()

    thread = threading.Thread(target=write)
    thread.start()
    try:
        assert running.wait(WAIT_S)
        # Each fork lands wherever the writer is: between its calls, inside a
        # call before it takes a lock, holding one, or waiting for one.
        answers = forked_children(20, lambda: READS[read](db))
    finally:
        stop.set()
        thread.join()
    assert answers == [READ_ANSWERS[read]] * 20


def raw_fork():
    """fork() as the bare system call, which runs no pthread_atfork handler; 0 in
    the child. Called with the interpreter lock held throughout (PyDLL)."""
    libc = ctypes.PyDLL(None)
    libc.syscall.restype = ctypes.c_long
    sys_clone = {"x86_64": 56, "aarch64": 220}.get(platform.machine())
    if sys_clone is None:
        pytest.skip(f"no clone system call number known for {platform.machine()}")
    pid = libc.syscall(ctypes.c_long(sys_clone), ctypes.c_long(signal.SIGCHLD), ctypes.c_long(0),
                       ctypes.c_long(0), ctypes.c_long(0), ctypes.c_long(0))
    assert pid >= 0, ctypes.get_errno()
    return pid


@pytest.mark.parametrize("kind", ["add", "upsert_many", "delete", "save", "compact"])
def test_a_child_of_a_raw_fork_changes_nothing(tmp_path, kind):
    client = _lumra.Client(str(tmp_path / "root"))
    db = client.create_collection("c", 4, metric="euclidean")
    db.add("base", vec(0))
    db.add("gone", vec(5))
    db.delete("gone")
    db.save()
    db.add("logged", vec(1))
    path = tmp_path / "root" / "c"
    before = file_bytes(path)
    receive, send = os.pipe()
    pid = raw_fork()
    if pid == 0:
        try:
            WRITES[kind](db, client, None)
            answer = "done"
        except BaseException as e:
            answer = f"{type(e).__name__}: {e}"
        os.write(send, answer.encode())
        os._exit(0)
    os.close(send)
    ready, _, _ = select.select([receive], [], [], WAIT_S)
    answer = os.read(receive, 1 << 16).decode() if ready else "no answer"
    os.close(receive)
    if not ready:
        os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    assert answer == f"ValueError: {refused(path)}"
    assert file_bytes(path) == before
    db.add("after", vec(2))
    del db
    assert sorted(client.get_collection("c").ids()) == ["after", "base", "logged"]


OPENERS = {
    "Database(path)": lambda path: _lumra.Database(str(path)),
    "Database(path, dim)": lambda path: _lumra.Database(str(path), dim=4),
    "Client.get_collection": lambda path: _lumra.Client(str(path.parent)).get_collection(path.name),
}


@pytest.mark.parametrize("opener", list(OPENERS))
def test_a_child_whose_parent_let_go_is_told_to_drop_what_it_inherited(tmp_path, opener):
    path = tmp_path / "c"
    held = [_lumra.Database(str(path), dim=4)]
    held[0].add("a", vec(1))
    held[0].save()
    let_go = FORK.Event()

    def reopen():
        assert let_go.wait(WAIT_S)
        answers = []
        try:
            OPENERS[opener](path)
        except ValueError as e:
            answers.append(str(e))
        held.clear()
        gc.collect()
        db = OPENERS[opener](path)  # now the child's own
        db.add("child", vec(2))
        db.save()
        answers.append(sorted(db.ids()))
        return answers

    receive, send = FORK.Pipe(duplex=False)
    child = forked(lambda: send.send(reopen()))
    held.clear()
    gc.collect()
    let_go.set()
    assert receive.poll(WAIT_S)
    assert receive.recv() == [
        f"io error: collection at '{path}' is held by an object this process inherited from its parent at fork, "
        "which may only read it; drop every inherited object of the collection, then open it again",
        ["a", "child"]]
    child.join(WAIT_S)
    assert child.exitcode == 0
    assert sorted(_lumra.Database(str(path)).ids()) == ["a", "child"]
