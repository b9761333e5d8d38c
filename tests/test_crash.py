"""A child process is killed with SIGKILL while it writes; every change it was told
had succeeded must come back, and no entry may come back half-written."""

import random
import signal
import subprocess
import sys
import textwrap
import time

import _lumra

DIM = 16
BATCH = 50

# Entries are a pure function of their number, so the parent can check any of them.
COMMON = textwrap.dedent(f"""
    import sys
    import numpy as np
    import _lumra

    DIM, BATCH = {DIM}, {BATCH}

    def batch(b):
        first = b * BATCH
        ids = [f"id{{i}}" for i in range(first, first + BATCH)]
        vectors = np.arange(first * DIM, (first + BATCH) * DIM, dtype=np.float32).reshape(BATCH, DIM)
        return ids, vectors, [{{"i": i, "b": b}} for i in range(first, first + BATCH)]

    def ack(line):
        sys.stdout.write(line + "\\n")
        sys.stdout.flush()
""")

ADD_FOREVER = COMMON + textwrap.dedent("""
    db = _lumra.Database(sys.argv[1], dim=DIM)
    b = int(sys.argv[2])
    while True:
        db.add_many(*batch(b))
        ack(f"added {b}")
        b += 1
""")

SAVE_FOREVER = COMMON + textwrap.dedent("""
    db = _lumra.Database(sys.argv[1], dim=DIM)
    b = int(sys.argv[2])
    db.add_many(*batch(b))
    ack(f"added {b}")
    db.save()
    ack("saved")
    db.add_many(*batch(b + 1))
    ack(f"added {b + 1}")
    while True:
        db.save()
""")


def expected(i):
    b = i // BATCH
    return [float(x) for x in range(i * DIM, (i + 1) * DIM)], {"i": i, "b": b}


def run_and_kill(script, path, first_batch, wait_for, delay):
    """Starts script, reads acknowledgements until one starts with wait_for, waits
    delay seconds more and kills the child. Returns the acknowledged batch numbers."""
    acked = []
    with subprocess.Popen([sys.executable, "-c", script, path, str(first_batch)],
                          stdout=subprocess.PIPE, text=True) as child:
        try:
            for line in child.stdout:
                if line.startswith("added "):
                    acked.append(int(line.split()[1]))
                if line.startswith(wait_for):
                    break
            time.sleep(delay)
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        # Acknowledgements written before the kill still count.
        for line in child.stdout:
            if line.startswith("added "):
                acked.append(int(line.split()[1]))
    assert child.returncode == -signal.SIGKILL
    return acked


def check(path, acked, **options):
    db = _lumra.Database(path, **options)
    present = set(db.ids())
    for b in acked:
        for i in range(b * BATCH, (b + 1) * BATCH):
            assert f"id{i}" in present, f"acknowledged id{i} lost"
    for name in present:
        i = int(name[2:])
        assert db.get(name) == expected(i), f"{name} came back damaged"
    assert len(db) == len(present)
    return db


def test_kill_during_add_many_keeps_every_acknowledged_batch(tmp_path):
    path = str(tmp_path / "c")
    rng = random.Random(11)
    acked = []
    for round_ in range(4):
        first = max(acked, default=-1) + 1 + 1000 * round_
        acked += run_and_kill(ADD_FOREVER, path, first, "added", rng.uniform(0.0, 0.05))
        check(path, acked, dim=DIM)
    assert acked


def test_kill_during_save_keeps_every_acknowledged_change(tmp_path):
    path = str(tmp_path / "c")
    rng = random.Random(12)
    acked = []
    for round_ in range(6):
        first = 2 * round_
        acked += run_and_kill(SAVE_FOREVER, path, first, f"added {first + 1}", rng.uniform(0.0, 0.03))
        assert {first, first + 1} <= set(acked)
        # A save completed in every round, so the collection opens without dim too.
        check(path, acked)


BIG = 300_000
BIG_DIM = 8

ADD_BIG_BATCH = textwrap.dedent(f"""
    import sys
    import numpy as np
    import _lumra

    db = _lumra.Database(sys.argv[1], dim={BIG_DIM}, m=4, ef_construction=8)
    ids = [f"b{{i}}" for i in range({BIG})]
    vectors = np.arange({BIG} * {BIG_DIM}, dtype=np.float32).reshape({BIG}, {BIG_DIM})
    sys.stdout.write("ready\\n")
    sys.stdout.flush()
    db.add_many(ids, vectors)
    sys.stdout.write("added\\n")
    sys.stdout.flush()
    sys.stdin.read()
""")


def big_log_bytes():
    # The batch frame, then per item: op, length, id, vector and no metadata, checksum.
    return 13 + sum(9 + 4 + len(f"b{i}") + 4 + 4 * BIG_DIM + 4 for i in range(BIG))


def test_kill_inside_one_large_add_many_keeps_all_or_nothing(tmp_path):
    full = big_log_bytes()
    cut = 0
    for round_ in range(4):
        path = tmp_path / f"c{round_}"
        wal = path / "wal.lumra"
        with subprocess.Popen([sys.executable, "-c", ADD_BIG_BATCH, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) as child:
            try:
                assert child.stdout.readline() == "ready\n"
                # Killed as soon as the batch's one write has begun, so mostly inside it.
                deadline = time.monotonic() + 60
                while not (wal.exists() and wal.stat().st_size > 0) and time.monotonic() < deadline:
                    pass
            finally:
                child.send_signal(signal.SIGKILL)
                child.wait()
        size = wal.stat().st_size
        assert 0 < size <= full
        cut += size < full
        db = _lumra.Database(str(path), dim=BIG_DIM, m=4, ef_construction=8)
        if size < full:
            assert len(db) == 0, f"a batch cut at {size} of {full} bytes came back in part"
            # The cut batch is cut off the log, so later changes replay.
            db.add("after", [1.0] * BIG_DIM)
            del db
            db = _lumra.Database(str(path), dim=BIG_DIM, m=4, ef_construction=8)
            assert db.ids() == ["after"]
        else:
            assert len(db) == BIG
            for i in (0, BIG // 2, BIG - 1):
                assert db.get(f"b{i}")[0] == [float(x) for x in range(i * BIG_DIM, (i + 1) * BIG_DIM)]
        del db
        if cut:
            break
    assert cut, "no kill landed inside the batch's write"
