"""Python-level costs of lumra beside hnswlib's Python package on the same data.

Measures one search call (k nearest of one vector), add_many from a float32 NumPy
array, and one add with a small metadata dict. hnswlib is optional: without it
only lumra is measured. Run with --quick for a smoke run on tiny data.

--conversions measures instead how batches that are not float32 arrays convert,
beside NumPy's own conversion of the same objects and the float32 path, how their cost
grows with the rows (four times the rows should cost about four times as much), and the
peak memory of import_json beside the file's size.
--curve adds the single-query curve at matched recall on an embedding-shaped
set (384-d, low intrinsic dimension); --million adds the 1,000,000-row build,
save and reopen to the first answer. Both are off by default and follow --quick.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import resource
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
    print(json.dumps({"bench": name, **figures}), flush=True)


def low_rank(rng, n, dim, latent, noise=0.05, basis=None):
    """Rows shaped like sentence embeddings: `latent` hidden dimensions through a
    random dim x latent map plus a little noise, normalised to unit length."""
    if basis is None:
        basis = rng.standard_normal((dim, latent), dtype=np.float32)
    rows = rng.standard_normal((n, latent), dtype=np.float32) @ basis.T
    rows += noise * np.sqrt(latent) * rng.standard_normal((n, dim), dtype=np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows.astype(np.float32), basis


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def exact_neighbours(data, queries, k, metric):
    """Row numbers of the k nearest rows of every query, by exact scan in f64."""
    data64 = data.astype(np.float64)
    out = []
    for start in range(0, len(queries), 256):
        q = queries[start:start + 256].astype(np.float64)
        if metric == "cosine":
            dn = np.linalg.norm(data64, axis=1)
            dn[dn == 0] = 1
            d = -(q @ data64.T) / dn
        else:
            d = (data64 ** 2).sum(1) - 2 * q @ data64.T
        out.extend(np.argpartition(d, k, axis=1)[:, :k])
    return [set(map(int, row)) for row in out]


def at_recall(curve, target):
    """The rate at `target` recall, linear in recall between the widths around it."""
    for (r0, q0), (r1, q1) in zip(curve, curve[1:]):
        if r0 < target <= r1:
            return q0 + (q1 - q0) * (target - r0) / (r1 - r0)
    if curve and curve[0][0] >= target:
        return curve[0][1]
    return None


def bench_curve(args):
    """Single queries from Python at matched recall (0.95, 0.99) on a 384-d set of low
    intrinsic dimension, cosine: lumra's search and hnswlib's knn_query in turns,
    each point the median of three passes."""
    n, nq, dim = (3000, 50, 384) if args.quick else (args.curve_n, args.curve_queries, 384)
    rng = np.random.default_rng(7)
    data, basis = low_rank(rng, n, dim, 16)
    queries, _ = low_rank(rng, nq, dim, 16, basis=basis)
    truth = exact_neighbours(data, queries, args.k, "cosine")
    efs = [10, 20, 40] if args.quick else [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]
    threads = os.cpu_count() or 1
    rows = list(queries)
    with tempfile.TemporaryDirectory() as tmp:
        db = _lumra.Database(os.path.join(tmp, "curve"), dim=dim, metric="cosine", m=16, ef_construction=200)
        db.add_many([str(i) for i in range(n)], data)
        index = None
        if hnswlib is not None:
            index = hnswlib.Index(space="cosine", dim=dim)
            index.init_index(max_elements=n, M=16, ef_construction=200)
            index.set_num_threads(threads)
            index.add_items(data, np.arange(n))
            index.set_num_threads(1)
        curves = {"lumra": [], "hnswlib": []}
        for ef in efs:
            passes = {"lumra": [], "hnswlib": []}
            found = {}
            for _ in range(1 if args.quick else 3):
                start = time.perf_counter()
                found["lumra"] = [db.search(q, k=args.k, ef_search=ef) for q in rows]
                passes["lumra"].append(len(rows) / (time.perf_counter() - start))
                if index is not None:
                    index.set_ef(max(ef, args.k))
                    start = time.perf_counter()
                    found["hnswlib"] = [index.knn_query(q, k=args.k)[0][0] for q in rows]
                    passes["hnswlib"].append(len(rows) / (time.perf_counter() - start))
            hits = {
                "lumra": sum(len(t & {int(h.id) for h in r}) for t, r in zip(truth, found["lumra"])),
            }
            if index is not None:
                hits["hnswlib"] = sum(len(t & set(map(int, r))) for t, r in zip(truth, found["hnswlib"]))
            for engine, h in hits.items():
                recall = h / (len(rows) * args.k)
                qps = statistics.median(passes[engine])
                curves[engine].append((recall, qps))
                report("curve_point", engine=engine, n=n, dim=dim, ef=ef, recall_at_k=round(recall, 4),
                       qps=round(qps))
        # Every query in one call on every core, at the width where each engine
        # first reaches recall 0.99 (else its widest): search_many against
        # knn_query with num_threads.
        def width_at(curve):
            return next((ef for ef, (r, _) in zip(efs, curve) if r >= 0.99), efs[-1])

        batch = np.ascontiguousarray(queries)
        ef = width_at(curves["lumra"])
        rates = []
        for _ in range(1 if args.quick else 3):
            start = time.perf_counter()
            db.search_many(batch, k=args.k, ef_search=ef)
            rates.append(len(batch) / (time.perf_counter() - start))
        figures = {"lumra_ef": ef, "lumra_qps": round(statistics.median(rates))}
        if index is not None:
            ef = width_at(curves["hnswlib"])
            index.set_ef(max(ef, args.k))
            rates = []
            for _ in range(1 if args.quick else 3):
                start = time.perf_counter()
                index.knn_query(batch, k=args.k, num_threads=threads)
                rates.append(len(batch) / (time.perf_counter() - start))
            figures.update(hnswlib_ef=ef, hnswlib_qps=round(statistics.median(rates)),
                           ratio=round(figures["lumra_qps"] / statistics.median(rates), 3))
        report("many_queries", n=n, dim=dim, threads=threads, **figures)
        for target in (0.95, 0.99):
            ours = at_recall(curves["lumra"], target)
            theirs = at_recall(curves["hnswlib"], target) if index is not None else None
            figures = {"recall": target, "lumra_qps": ours and round(ours)}
            if index is not None:
                figures["hnswlib_qps"] = theirs and round(theirs)
                figures["ratio"] = round(ours / theirs, 3) if ours and theirs else None
            report("curve_at_recall", n=n, dim=dim, **figures)


def bench_million(args):
    """The 1,000,000-row build (add_many against add_items, wall and CPU seconds on
    every core), then the save and the reopen to the first answer (ids included)
    against hnswlib's save_index and load_index, for args.metric."""
    n, dim = (5000, 96) if args.quick else (args.million_n, 96)
    rng = np.random.default_rng(11)
    data, basis = low_rank(rng, n, dim, 16)
    query, _ = low_rank(rng, 1, dim, 16, basis=basis)
    ids = [str(i) for i in range(n)]
    threads = os.cpu_count() or 1
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "million")
        db = _lumra.Database(path, dim=dim, metric=args.metric, m=16, ef_construction=200)
        cpu, start = cpu_seconds(), time.perf_counter()
        db.add_many(ids, data)
        ours = (time.perf_counter() - start, cpu_seconds() - cpu)
        start = time.perf_counter()
        db.save()
        ours_save = time.perf_counter() - start
        del db
        start = time.perf_counter()
        db = _lumra.Database(path)
        db.search(query[0], k=10)
        ours_open = time.perf_counter() - start
        report("million_build", engine="lumra", n=n, dim=dim, metric=args.metric, seconds=round(ours[0], 2),
               cpu_seconds=round(ours[1], 1), save_s=round(ours_save, 3), reopen_to_first_answer_s=round(ours_open, 3))
        del db
        if hnswlib is None:
            return
        index = hnswlib.Index(space="l2" if args.metric == "euclidean" else "cosine", dim=dim)
        index.init_index(max_elements=n, M=16, ef_construction=200)
        index.set_num_threads(threads)
        cpu, start = cpu_seconds(), time.perf_counter()
        index.add_items(data, np.arange(n))
        theirs = (time.perf_counter() - start, cpu_seconds() - cpu)
        file = os.path.join(tmp, "hnswlib.bin")
        start = time.perf_counter()
        index.save_index(file)
        with open(file, "rb+") as f:
            os.fsync(f.fileno())
        theirs_save = time.perf_counter() - start
        del index
        start = time.perf_counter()
        index = hnswlib.Index(space="l2" if args.metric == "euclidean" else "cosine", dim=dim)
        index.load_index(file, max_elements=n)
        index.knn_query(query, k=10)
        theirs_open = time.perf_counter() - start
        report("million_build", engine="hnswlib", n=n, dim=dim, metric=args.metric, seconds=round(theirs[0], 2),
               cpu_seconds=round(theirs[1], 1), save_s=round(theirs_save, 3),
               reopen_to_first_answer_s=round(theirs_open, 3), wall_ratio=round(theirs[0] / ours[0], 3),
               cpu_ratio=round(theirs[1] / ours[1], 3))


def bench_builds(args):
    """add_many through the module against hnswlib's add_items on the same rows and
    thread count, for each metric: 11,550 x 1,000 and 60,000 x 128 standard normal
    rows in float64 (NumPy's default), and the 60,000 rows normalised. hnswlib's
    cosine and inner-product spaces stand beside our cosine and dot product. The
    builds of one shape take turns; each figure (wall and CPU seconds) is the median
    of --build-repeats.
    Where the collection is large enough for the graph, also recall@10 at ef 100
    of 200 rows of the same law."""
    shapes = [("gaussian", 11_550, 1_000), ("gaussian", 60_000, 128), ("normalised", 60_000, 128)]
    if args.quick:
        shapes = [("gaussian", 1_200, 64), ("normalised", 1_200, 64)]
    threads = args.build_threads
    metrics = [("cosine", "cosine"), ("dot_product", "ip"), ("euclidean", "l2")]
    rng = np.random.default_rng(13)
    print(f"# builds: threads={threads} repeats={args.build_repeats} hnswlib={'yes' if hnswlib else 'not installed'}")
    for shape, n, dim in shapes:
        data = rng.standard_normal((n + 200, dim))
        if shape == "normalised":
            data /= np.linalg.norm(data, axis=1, keepdims=True)
        data, queries = data[:n], data[n:]
        ids = [str(i) for i in range(n)]
        times, cpus, recall = {}, {}, {}
        with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
            for r in range(args.build_repeats):
                for metric, space in metrics:
                    db = _lumra.Database(os.path.join(tmp, f"{metric}-{r}"), dim=dim, metric=metric, m=16,
                                         ef_construction=200)
                    cpu, start = cpu_seconds(), time.perf_counter()
                    db.add_many(ids, data)
                    times.setdefault(("lumra", metric), []).append(time.perf_counter() - start)
                    cpus.setdefault(("lumra", metric), []).append(cpu_seconds() - cpu)
                    if r == 0 and not db.stats()["uses_brute_force"]:
                        truth = exact_neighbours_by(data, queries, args.k, metric)
                        hits = db.search_many(queries, k=args.k, ef_search=100)
                        recall[("lumra", metric)] = sum(len(t & {int(h.id) for h in row})
                                                        for t, row in zip(truth, hits)) / (len(queries) * args.k)
                    del db
                    if hnswlib is None:
                        continue
                    index = hnswlib.Index(space=space, dim=dim)
                    index.init_index(max_elements=n, M=16, ef_construction=200)
                    index.set_num_threads(threads)
                    cpu, start = cpu_seconds(), time.perf_counter()
                    index.add_items(data, np.arange(n))
                    times.setdefault(("hnswlib", metric), []).append(time.perf_counter() - start)
                    cpus.setdefault(("hnswlib", metric), []).append(cpu_seconds() - cpu)
                    if r == 0 and ("lumra", metric) in recall:
                        index.set_ef(100)
                        labels, _ = index.knn_query(queries.astype(np.float32), k=args.k)
                        truth = exact_neighbours_by(data, queries, args.k, metric)
                        recall[("hnswlib", metric)] = sum(len(t & set(map(int, row)))
                                                          for t, row in zip(truth, labels)) / (len(queries) * args.k)
                    del index
        for metric, _ in metrics:
            figures = {"shape": shape, "n": n, "dim": dim, "metric": metric, "threads": threads,
                       "lumra_s": round(statistics.median(times[("lumra", metric)]), 2),
                       "lumra_cpu_s": round(statistics.median(cpus[("lumra", metric)]), 1)}
            if ("lumra", metric) in recall:
                figures["lumra_recall_at_10"] = round(recall[("lumra", metric)], 4)
            if hnswlib is not None:
                theirs = statistics.median(times[("hnswlib", metric)])
                theirs_cpu = statistics.median(cpus[("hnswlib", metric)])
                figures.update(hnswlib_s=round(theirs, 2), hnswlib_cpu_s=round(theirs_cpu, 1),
                               ratio=round(figures["lumra_s"] / theirs, 3),
                               cpu_ratio=round(figures["lumra_cpu_s"] / theirs_cpu, 3))
                if ("hnswlib", metric) in recall:
                    figures["hnswlib_recall_at_10"] = round(recall[("hnswlib", metric)], 4)
            report("build", **figures)


def exact_neighbours_by(data, queries, k, metric):
    """Row numbers of the k nearest rows of every query under metric, by exact scan in f64."""
    if metric != "dot_product":
        return exact_neighbours(data, queries, k, metric)
    out = []
    for start in range(0, len(queries), 256):
        d = -(queries[start:start + 256].astype(np.float64) @ data.astype(np.float64).T)
        out.extend(np.argpartition(d, k, axis=1)[:, :k])
    return [set(map(int, row)) for row in out]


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
    # A block that grew by one exact row at a time would copy every earlier row
    # again: a quarter of the rows would then cost a sixteenth of the time, not a quarter.
    for name, vectors, _ in forms:
        quarter = vectors[: max(1, rows // 4)]
        ratio = median_seconds(lambda: convert_only(sink, vectors), repeats) / max(
            median_seconds(lambda: convert_only(sink, quarter), repeats), 1e-9)
        report("convert_growth", input=name, rows=rows, quarter_rows=len(quarter), ratio_4x_rows=round(ratio, 2))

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
    ap.add_argument("--curve", action="store_true", help="also the query curve at matched recall, 384-d cosine")
    ap.add_argument("--curve-n", type=int, default=30_000)
    ap.add_argument("--curve-queries", type=int, default=1000)
    ap.add_argument("--million", action="store_true", help="also the 1,000,000 x 96 build, save and reopen")
    ap.add_argument("--million-n", type=int, default=1_000_000)
    ap.add_argument("--dir", default=None, help="where --million and --builds write their files (default: the temp dir)")
    ap.add_argument("--builds", action="store_true",
                    help="only the cosine, dot product and euclidean builds beside hnswlib's")
    ap.add_argument("--build-threads", type=int, default=2, help="worker threads of both engines in --builds")
    ap.add_argument("--build-repeats", type=int, default=3)
    args = ap.parse_args()
    if args.builds:
        # The pool takes its size on first use, which is still to come.
        os.environ["LUMRA_NUM_THREADS"] = str(args.build_threads)
        if args.quick:
            args.build_repeats = 1
        bench_builds(args)
        return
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
    if args.curve:
        bench_curve(args)
    if args.million:
        bench_million(args)


if __name__ == "__main__":
    main()
