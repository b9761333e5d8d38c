import gc

import numpy as np

import _lumra


def test_copies_of_one_embedding_never_trap_a_search(tmp_path):
    # 2,000 x 5,000 takes the graph path: 4 clusters of 250 rows and 1,000
    # copies of cluster 0's centre, added one at a time, nearer every row of
    # that cluster than its other rows are. The lists of the copies used to
    # name only other copies, so a search that reached them could not leave:
    # a search at the copy returned the copies alone whatever k, and the rows
    # of cluster 0 were not found by their own vector. Replaying the log on
    # reopen writes the copies again; then rows of another cluster become
    # copies in place, by upsert one at a time.
    path = str(tmp_path / "c")
    dim, per_cluster, copies = 5000, 250, 1000
    rng = np.random.default_rng(5)
    centres = 4 * rng.standard_normal((4, dim))
    rows = np.repeat(centres, per_cluster, axis=0) + rng.standard_normal((4 * per_cluster, dim))
    db = _lumra.Database(path, dim=dim, metric="cosine")
    db.add_many([f"r{i}" for i in range(len(rows))], rows)
    same = centres[0]
    for i in range(copies):
        db.add(f"c{i}", same)
    want = {f"c{i}" for i in range(copies)}
    for step in ("added", "replayed", "upserted"):
        if step == "replayed":
            del db
            gc.collect()
            db = _lumra.Database(path, dim=dim, metric="cosine")
        if step == "upserted":
            for i in range(per_cluster, per_cluster + 100):
                db.upsert(f"r{i}", same)
                want.add(f"r{i}")
        n = len(want)
        assert {r.id for r in db.search(same.tolist(), k=n, ef_search=n)} == want, step
        beyond = [r.id for r in db.search(same, k=n + 50, ef_search=n + 50)]
        assert len(beyond) == n + 50, step
        assert set(beyond[:n]) == want, step
        for i in range(0, per_cluster, 25):
            got = db.search(rows[i], k=1, ef_search=n + 100)
            assert [r.id for r in got] == [f"r{i}"], step
