"""Python-level costs of lumra beside hnswlib's Python package on the same data.

Measures one search call (k nearest of one vector), add_many from a float32 NumPy
array, and one add with a small metadata dict. hnswlib is optional: without it
only lumra is measured. Run with --quick for a smoke run on tiny data.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import _lumra

try:
    import hnswlib
except ImportError:
    hnswlib = None


def clustered(rng, n, dim, clusters):
    centers = rng.standard_normal((clusters, dim), dtype=np.float32)
    labels = rng.integers(0, clusters, n)
    return (centers[labels] + 0.3 * rng.standard_normal((n, dim), dtype=np.float32)).astype(np.float32)


def per_call_us(fn, items, repeats):
    """Median over `repeats` rounds of the mean time of fn(item) over items, in microseconds."""
    rounds = []
    for _ in range(repeats):
        start = time.perf_counter()
        for item in items:
            fn(item)
        rounds.append((time.perf_counter() - start) / len(items) * 1e6)
    return statistics.median(rounds)


def report(name, **figures):
    print(json.dumps({"bench": name, **figures}))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--adds", type=int, default=5000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--metric", default="euclidean", choices=["euclidean", "cosine"])
    ap.add_argument("--quick", action="store_true", help="tiny data, one round: checks the bench runs")
    args = ap.parse_args()
    if args.quick:
        args.n, args.queries, args.adds, args.repeats = 2000, 50, 50, 1

    rng = np.random.default_rng(42)
    data = clustered(rng, args.n, args.dim, 100)
    queries = clustered(rng, args.queries, args.dim, 100)
    ids = [str(i) for i in range(args.n)]
    threads = os.cpu_count() or 1
    ef = max(200, args.k + int(10 * args.k ** 0.5))
    print(f"# n={args.n} dim={args.dim} k={args.k} ef={ef} metric={args.metric} threads={threads} "
          f"python={sys.version.split()[0]} hnswlib={'yes' if hnswlib else 'not installed'}")

    with tempfile.TemporaryDirectory() as tmp:
        db = _lumra.Database(os.path.join(tmp, "bench"), dim=args.dim, metric=args.metric, m=16,
                             ef_construction=200)
        start = time.perf_counter()
        db.add_many(ids, data)
        ours_build = time.perf_counter() - start
        report("add_many", engine="lumra", seconds=round(ours_build, 3), vectors_per_s=round(args.n / ours_build))

        if hnswlib is not None:
            space = "l2" if args.metric == "euclidean" else "cosine"
            index = hnswlib.Index(space=space, dim=args.dim)
            index.init_index(max_elements=args.n, M=16, ef_construction=200)
            index.set_num_threads(threads)
            start = time.perf_counter()
            index.add_items(data, np.arange(args.n))
            theirs_build = time.perf_counter() - start
            report("add_many", engine="hnswlib", seconds=round(theirs_build, 3),
                   vectors_per_s=round(args.n / theirs_build), ratio=round(ours_build / theirs_build, 3))
            index.set_ef(ef)
            index.set_num_threads(1)

        rows = list(queries)
        ours = per_call_us(lambda q: db.search(q, k=args.k), rows, args.repeats)
        report("search", engine="lumra", input="ndarray row", us_per_call=round(ours, 2))
        as_lists = [q.tolist() for q in rows]
        ours_list = per_call_us(lambda q: db.search(q, k=args.k), as_lists, args.repeats)
        report("search", engine="lumra", input="list", us_per_call=round(ours_list, 2))
        if hnswlib is not None:
            theirs = per_call_us(lambda q: index.knn_query(q, k=args.k), rows, args.repeats)
            report("search", engine="hnswlib", input="ndarray row", us_per_call=round(theirs, 2),
                   ratio=round(ours / theirs, 3))

        # The fixed cost of a call: a collection of one vector, so the engine does almost nothing.
        one = _lumra.Database(os.path.join(tmp, "one"), dim=args.dim, metric=args.metric)
        one.add("only", data[0])
        ours_fixed = per_call_us(lambda q: one.search(q, k=args.k), rows, args.repeats)
        report("search_one_vector", engine="lumra", us_per_call=round(ours_fixed, 2))
        if hnswlib is not None:
            tiny = hnswlib.Index(space="l2" if args.metric == "euclidean" else "cosine", dim=args.dim)
            tiny.init_index(max_elements=1, M=16, ef_construction=200)
            tiny.add_items(data[:1], np.arange(1))
            tiny.set_num_threads(1)
            theirs_fixed = per_call_us(lambda q: tiny.knn_query(q, k=1), rows, args.repeats)
            report("search_one_vector", engine="hnswlib", us_per_call=round(theirs_fixed, 2))

        small = _lumra.Database(os.path.join(tmp, "adds"), dim=args.dim, metric=args.metric)
        vectors = [v.tolist() for v in data[: args.adds]]
        counter = iter(range(10**9))

        def add_one(v):
            i = next(counter)
            small.add(f"id{i}", v, {"color": "red", "n": i, "score": 0.5})

        report("add", engine="lumra", metadata="3 keys", us_per_call=round(per_call_us(add_one, vectors, 1), 2))


if __name__ == "__main__":
    main()
