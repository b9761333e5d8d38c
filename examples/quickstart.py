"""Create a collection, fill it from NumPy with metadata, search it with a filter,
save it, open it again and search once more."""

import os
import tempfile

import numpy as np

import _lumra


def show(title, results):
    print(title)
    for r in results:
        print(f"  {r.id:8} distance={r.distance:.4f} metadata={r.metadata}")


def main():
    rng = np.random.default_rng(0)
    vectors = rng.standard_normal((1000, 64), dtype=np.float32)
    ids = [f"doc{i}" for i in range(len(vectors))]
    metadatas = [{"lang": "en" if i % 3 else "de", "year": 2000 + i % 25} for i in range(len(vectors))]
    query = vectors[43] + 0.05 * rng.standard_normal(64, dtype=np.float32)
    only_english = {"lang": "en", "year": {"$gte": 2010}}

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "docs")
        db = _lumra.Database(path, dim=64, metric="cosine")
        db.add_many(ids, vectors, metadatas)
        show("before saving:", db.search(query, k=3, where_filter=only_english))
        db.save()
        del db

        db = _lumra.Database(path)  # a saved collection opens without its dimension
        print(f"reopened: {len(db)} vectors of dimension {db.dim}, metric {db.metric}")
        show("after reopening:", db.search(query, k=3, where_filter=only_english))


if __name__ == "__main__":
    main()
