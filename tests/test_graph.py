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
    # reopen writes the copies again.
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
    for reopened in (False, True):
        if reopened:
            del db
            gc.collect()
            db = _lumra.Database(path, dim=dim, metric="cosine")
        assert {r.id for r in db.search(same.tolist(), k=copies, ef_search=copies)} == want
        beyond = [r.id for r in db.search(same, k=copies + 50, ef_search=copies + 50)]
        assert len(beyond) == copies + 50
        assert set(beyond[:copies]) == want
        for i in range(0, per_cluster, 25):
            got = db.search(rows[i], k=1, ef_search=copies + 100)
            assert [r.id for r in got] == [f"r{i}"]
