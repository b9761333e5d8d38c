"""Calls that wait for the engine or read a file leave the interpreter lock to the other threads.

Each case runs in a child process in which a stall would stop every thread: the
child's own join timeouts could never fire, so the parent's timeout turns the
hang into a failure. The child gives the interpreter lock up only where a
thread blocks (a huge switch interval), so every step runs in the order written.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

STALL_SECONDS = 120

pytestmark = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")


def run_child(script, *args):
    try:
        out = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                             timeout=STALL_SECONDS)
    except subprocess.TimeoutExpired:
        pytest.fail("every thread stopped: a call kept the interpreter lock while it waited")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


# A bulk delete stuck in the middle of its log append, holding every lock of
# the collection: the log is a FIFO that nobody drains until the reader under
# test has started, and the frame is larger than a pipe holds.
BLOCKED_WRITER = textwrap.dedent("""
    import json, os, sys, threading
    import _lumra

    sys.setswitchinterval(1000)
    path, scratch, call = sys.argv[1], sys.argv[2], sys.argv[3]
    db = _lumra.Database(path, dim=2, metric="euclidean")
    db.add("a", [1.0, 0.0], {"g": 1})
    db.add("b", [0.0, 1.0], {"g": 2})
    long_ids = [str(i) * (1 << 20) for i in range(4)]
    db.add_many(long_ids, [[0.5, 0.5]] * 4)
    db.save()
    log = os.path.join(path, "wal.lumra")
    os.mkfifo(log)

    source = os.path.join(scratch, "in.json")
    with open(source, "w") as f:
        json.dump({"version": 1, "dim": 2, "metric": "euclidean", "vectors": [{"id": "c", "vector": [1, 1]}]}, f)

    def exported():
        target = os.path.join(scratch, "out.json")
        db.export_json(target)
        with open(target) as f:
            return sorted(v["id"] for v in json.load(f)["vectors"])

    def imported():
        db.import_json(source)
        return len(db)

    def left_with():
        # The log, a FIFO, cannot be synced, so the save may fail; only its coming back matters.
        try:
            with db:
                pass
        except ValueError:
            pass
        return "came back"

    writer = threading.Thread(target=db.delete_many, args=(long_ids,))
    writer.start()
    # Returns once the writer has opened the log, which it does under the locks.
    pipe = os.open(log, os.O_RDONLY)
    answer = []
    reader = threading.Thread(target=lambda: answer.append(eval(call)))
    reader.start()
    # Reached only when the reader has let the interpreter lock go.
    threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(pipe, 1 << 16), b"")], daemon=True).start()
    reader.join(60)
    writer.join(60)
    print(json.dumps(answer[0] if answer and not writer.is_alive() else "stalled"))
    sys.stdout.flush()
    os._exit(0)
""")


@pytest.mark.parametrize("call, expected", [
    ("len(db)", 2),
    ("'a' in db", True),
    ("db.get('a')", [[1.0, 0.0], {"g": 1}]),
    ("sorted(db.ids())", ["a", "b"]),
    ("db.count()", 2),
    ("db.count({'g': 1})", 1),
    ("db.stats()['num_deleted']", 4),
    ("db.metric", "euclidean"),
    ("db.total_slots", 6),
    ("db.deleted_count", 4),
    ("db.quantized_search", False),
    ("exported()", ["a", "b"]),
    ("imported()", 3),
    ("left_with()", "came back"),
    ("db.add_many(['z'], [[0.0, 0.0]]) or len(db)", 3),
    ("db.upsert('a', [2.0, 0.0]) or db.get('a')[0]", [2.0, 0.0]),
    ("[h.id for h in db.search([1.0, 0.0], k=1)]", ["a"]),
    ("[[h.id for h in hs] for hs in db.search_many([[1.0, 0.0], [0.0, 1.0]], k=1)]", [["a"], ["b"]]),
    ("db.compact() or [db.total_slots, db.deleted_count]", [2, 0]),
])
def test_a_call_behind_a_blocked_bulk_write_lets_other_threads_run(tmp_path, call, expected):
    # The answer is the collection after the delete, which the call waited for.
    assert run_child(BLOCKED_WRITER, tmp_path / "db", tmp_path, call) == expected


# import_json reading a FIFO: the text arrives only when the main thread, which
# needs the interpreter lock to write it, gets to run while the import is open.
FIFO_SOURCE = textwrap.dedent("""
    import json, os, sys, threading
    import _lumra

    sys.setswitchinterval(1000)
    path, source = sys.argv[1], sys.argv[2]
    db = _lumra.Database(path, dim=2, metric="euclidean")
    os.mkfifo(source)
    importer = threading.Thread(target=db.import_json, args=(source,))
    importer.start()
    with open(source, "w") as f:
        f.write('{"version": 1, "dim": 2, "metric": "euclidean", "vectors": [{"id": "x", "vector": [1, 2]},')
        f.flush()
        f.write('{"id": "y", "vector": [3, 4], "metadata": {"k": 1}}]}')
    importer.join(60)
    print(json.dumps("stalled" if importer.is_alive() else [sorted(db.ids()), db.get("y")]))
    sys.stdout.flush()
    os._exit(0)
""")


def test_import_reads_its_file_without_the_interpreter_lock(tmp_path):
    assert run_child(FIFO_SOURCE, tmp_path / "db", tmp_path / "in.json") == [["x", "y"], [[3.0, 4.0], {"k": 1}]]
