"""Python-level costs of lumra beside hnswlib's Python package on the same data.

Measures one search call (k nearest of one vector), add_many from a float32 NumPy
array, and one add with a small metadata dict. hnswlib is optional: without it
only lumra is measured. Run with --quick for a smoke run on tiny data.

--conversions measures instead how batches that are not float32 arrays convert,
beside NumPy's own conversion of the same objects and the float32 path, and the
peak memory of import_json beside the file's size.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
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


def median_seconds(fn, repeats):
    """Median wall time of fn() over `repeats` calls."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def convert_only(db, vectors):
    """Converts vectors and stops: with no ids the call ends at the length check."""
    try:
        db.add_many([], vectors)
    except ValueError:
        pass


def conversion_section(args, tmp):
    rows, dim, repeats = args.conv_rows, args.conv_dim, args.conv_repeats
    rng = np.random.default_rng(7)
    as_f64 = rng.random((rows, dim))  # NumPy's default type
    as_f32 = as_f64.astype(np.float32)
    as_lists = as_f64.tolist()
    forms = [
        ("float32 array", as_f32, None),
        ("float64 array", as_f64, lambda: np.asarray(as_f64, dtype=np.float32)),
        ("list of lists", as_lists, lambda: np.array(as_lists, dtype=np.float32)),
    ]
    print(f"# conversions: rows={rows} dim={dim} repeats={repeats} (medians)")
    sink = _lumra.Database(os.path.join(tmp, "convert"), dim=dim)
    for name, vectors, numpy_way in forms:
        ours = median_seconds(lambda: convert_only(sink, vectors), repeats)
        figures = {"input": name, "rows": rows, "dim": dim, "seconds": round(ours, 5)}
        if numpy_way is not None:
            theirs = median_seconds(numpy_way, repeats)
            figures.update(numpy_seconds=round(theirs, 5), ratio=round(ours / theirs, 3))
        report("convert", **figures)

    # The forms take turns, so a change in the machine's load falls on all of them.
    build_rows = min(rows, args.conv_build_rows)
    ids = [str(i) for i in range(build_rows)]
    times = {name: [] for name, _, _ in forms}
    for r in range(args.conv_build_repeats):
        for form, (name, vectors, _) in enumerate(forms):
            db = _lumra.Database(os.path.join(tmp, f"build-{form}-{r}"), dim=dim)
            start = time.perf_counter()
            db.add_many(ids, vectors[:build_rows])
            times[name].append(time.perf_counter() - start)
            del db
    base = statistics.median(times[forms[0][0]])
    for name, _, _ in forms:
        seconds = statistics.median(times[name])
        report("add_many_from", input=name, rows=build_rows, dim=dim, seconds=round(seconds, 3),
               ratio_to_float32=round(seconds / base, 3))


# Peak resident memory of the child's own address space (VmHWM) across one import,
# or across upsert_many of the same entries held in memory: what building the
# collection costs the engine anyway.
IMPORT_PEAK = textwrap.dedent("""
    import json, sys
    import numpy as np
    import _lumra

    def peak_bytes():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

    path, directory, rows, dim, how = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    db = _lumra.Database(directory, dim=dim, m=8, ef_construction=32)
    if how == "upsert_many":
        values = np.random.default_rng(11).random((rows, dim), dtype=np.float32)
        ids, metadatas = ["id%d" % i for i in range(rows)], [{"i": i} for i in range(rows)]
    before = peak_bytes()
    if how == "upsert_many":
        db.upsert_many(ids, values, metadatas)
    else:
        db.import_json(path)
    s = db.stats()
    print(json.dumps({"growth": peak_bytes() - before, "count": len(db),
                      "collection": s["memory_vectors_bytes"] + s["memory_graph_bytes"]}))
""")


def import_section(args, tmp):
    if not os.path.exists("/proc/self/status"):
        print("# import_json: needs /proc, skipped")
        return
    rows, dim = args.import_rows, args.import_dim
    values = np.random.default_rng(11).random((rows, dim), dtype=np.float32)
    path = os.path.join(tmp, "import.json")
    with open(path, "w") as f:
        f.write('{"version":1,"dim":%d,"metric":"cosine","vectors":[' % dim)
        for i, row in enumerate(values):
            f.write('%s{"id":"id%d","vector":[%s],"metadata":{"i":%d}}'
                    % ("," if i else "", i, ",".join(map(repr, row.tolist())), i))
        f.write("]}")
    size = os.path.getsize(path)
    got = {}
    for how in ("import_json", "upsert_many"):
        out = subprocess.run([sys.executable, "-c", IMPORT_PEAK, path, os.path.join(tmp, how), str(rows), str(dim), how],
                             capture_output=True, text=True, check=True)
        got[how] = json.loads(out.stdout)
        assert got[how]["count"] == rows, got
    growth, reference = got["import_json"]["growth"], got["upsert_many"]["growth"]
    report("import_json", rows=rows, dim=dim, file_bytes=size, peak_growth_bytes=growth,
           growth_per_file_byte=round(growth / size, 3), upsert_many_growth_bytes=reference,
           beyond_upsert_many_bytes=growth - reference, collection_bytes=got["import_json"]["collection"])


def conversions_and_import(args):
    with tempfile.TemporaryDirectory() as tmp:
        conversion_section(args, tmp)
        import_section(args, tmp)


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
    ap.add_argument("--conversions", action="store_true",
                    help="only batch conversions beside NumPy's and the float32 path, and import_json's peak memory")
    ap.add_argument("--conv-rows", type=int, default=100_000)
    ap.add_argument("--conv-dim", type=int, default=384)
    ap.add_argument("--conv-repeats", type=int, default=3)
    ap.add_argument("--conv-build-rows", type=int, default=100_000, help="rows of each add_many")
    ap.add_argument("--conv-build-repeats", type=int, default=3)
    ap.add_argument("--import-rows", type=int, default=100_000)
    ap.add_argument("--import-dim", type=int, default=64)
    args = ap.parse_args()
    if args.quick:
        args.n, args.queries, args.adds, args.repeats = 2000, 50, 50, 1
        args.conv_rows, args.conv_dim, args.conv_repeats, args.conv_build_repeats = 500, 16, 1, 1
        args.import_rows, args.import_dim = 200, 8
    if args.conversions:
        conversions_and_import(args)
        return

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

    if args.quick:
        conversions_and_import(args)


if __name__ == "__main__":
    main()
