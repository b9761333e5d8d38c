import gc

import numpy as np

import _lumra


def test_copies_of_one_embedding_added_one_by_one_are_all_found(tmp_path):
    # 2,000 x 5,000 takes the graph path. Copies added one at a time used to
    # prune one another's back-links until most had no way in: a lookup of
    # each by a filter on its own id found 33 of 1,000, and an exact-k search
    # about as few. Replaying the log on reopen writes them again.
    path = str(tmp_path / "c")
    dim, rows, copies = 5000, 1000, 1000
    rng = np.random.default_rng(5)
    db = _lumra.Database(path, dim=dim, metric="cosine")
    db.add_many([f"r{i}" for i in range(rows)], rng.standard_normal((rows, dim)))
    same = rng.standard_normal(dim)
    for i in range(copies):
        db.add(f"c{i}", same, {"id": f"c{i}"})
    want = {f"c{i}" for i in range(copies)}
    for reopened in (False, True):
        if reopened:
            del db
            gc.collect()
            db = _lumra.Database(path, dim=dim, metric="cosine")
        for i in range(0, copies, 50):
            assert [r.id for r in db.search(same, k=1, where_filter={"id": f"c{i}"})] == [f"c{i}"]
        # The repair mends every copy that no list names; a group of copies
        # that name only one another, larger than it can prove from lists
        # alone, may now and then stay out of the walk's reach (at most 12 of
        # 1,000 seen in 16 builds).
        found = {r.id for r in db.search(same.tolist(), k=copies, ef_search=2 * copies)} & want
        assert len(found) >= 0.97 * copies
