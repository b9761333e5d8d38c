// Builds our HNSW index (and hnswlib's, when it was built in) over one data
// set and measures both in the same run, --runs times: build rate on the
// worker threads, graph bytes per vector, recall@k and single-thread query
// speed along a curve of beam widths, the SQ8 walk, queries on several threads
// at once, and the exact scan beside one streaming read of the same rows.
// Prints one JSON line per measurement, then the medians over the runs with
// the query rate interpolated at recall@k 0.95 and 0.99.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/index/distance.h"
#include "core/index/hnsw_index.h"
#include "core/index/thread_pool.h"
#include "core/util/coding.h"
#include "bench/bench_util.h"

#if LUMRA_BENCH_HNSWLIB
#include "bench/hnswlib_peer.h"
#endif

namespace lumra::bench {

// Prints the reason and the full usage to stderr, then exits with status 2. This is distinct from
// the status 1 that main returns when a run fails.
[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr,
               "index_bench: %s\n"
               "usage: index_bench [--n N] [--dim D] [--queries Q] [--k K] [--ef E1,E2,...]\n"
               "                   [--m M] [--ef-construction EF] [--metric cosine|euclidean|dot_product]\n"
               "                   [--threads T] [--clusters C] [--spread S] [--seed S]\n"
               "                   [--runs R] [--search-threads T1,T2,...] [--parallel-ef E] [--exact-rows N]\n"
               "                   [--base FILE --query FILE]\n",
               what.c_str());
  std::exit(2);
}

}  // namespace lumra::bench

namespace {

using namespace lumra::bench;

using lumra::index::Metric;

// n_given and dim_given record whether --n and --dim were typed. With --base, the files decide
// both values unless one of these flags was given.
struct Options {
  size_t n = 100'000;
  bool n_given = false;
  size_t dim = 128;
  bool dim_given = false;
  size_t queries = 1'000;
  size_t k = 10;
  // Ascending order matters: qps_at interpolates between neighbours, and par_ef_of and the
  // summary's widest-ef recall read the curve from narrow to wide.
  std::vector<size_t> ef = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 800, 1600};
  size_t runs = 3;
  std::vector<size_t> search_threads = {1, 2, 4, 8};
  size_t parallel_ef = 0;   // 0: the smallest ef whose recall reaches 0.99
  size_t exact_rows = 0;    // 0: the most rows the exact scan answers
  size_t m = 16;
  size_t ef_construction = 200;
  Metric metric = Metric::Cosine;
  std::string metric_name = "cosine";
  // Stays 0 until parse_options replaces it with the hardware thread count.
  size_t threads = 0;
  size_t clusters = 100;
  double spread = 0.35;
  uint64_t seed = 42;
  std::string base_file;
  std::string query_file;
};

// Row-major vectors of one dimension.
struct Dataset {
  size_t dim = 0;
  std::vector<float> data;
  // A dim of 0 means an empty set; otherwise rows are data.size() / dim, rounded down.
  size_t size() const { return dim == 0 ? 0 : data.size() / dim; }
  std::span<const float> row(size_t i) const { return {data.data() + i * dim, dim}; }
};


Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Every flag takes exactly one value, so a flag in last place is rejected before its name is
    // checked.
    if (i + 1 >= argc) usage_error("missing value after " + std::string(flag));
    std::string_view value = argv[++i];
    if (flag == "--n") {
      o.n = parse_positive(flag, value);
      o.n_given = true;
    } else if (flag == "--dim") {
      o.dim = parse_positive(flag, value);
      o.dim_given = true;
    } else if (flag == "--queries") {
      o.queries = parse_positive(flag, value);
    } else if (flag == "--k") {
      o.k = parse_positive(flag, value);
    } else if (flag == "--ef") {
      o.ef = parse_list(flag, value);
      // Sorted so a list given out of order still yields a curve from narrow to wide beams.
      std::sort(o.ef.begin(), o.ef.end());
    } else if (flag == "--runs") {
      o.runs = parse_positive(flag, value);
    } else if (flag == "--search-threads") {
      o.search_threads = parse_list(flag, value);
    } else if (flag == "--parallel-ef") {
      o.parallel_ef = parse_positive(flag, value);
    } else if (flag == "--exact-rows") {
      o.exact_rows = parse_positive(flag, value);
    } else if (flag == "--m") {
      o.m = parse_positive(flag, value);
      if (o.m < 2) usage_error("--m must be at least 2");
    } else if (flag == "--ef-construction") {
      o.ef_construction = parse_positive(flag, value);
    } else if (flag == "--metric") {
      o.metric = parse_metric(flag, value);
      // The name is kept as typed for the JSON summary.
      o.metric_name = std::string(value);
    } else if (flag == "--threads") {
      o.threads = parse_positive(flag, value);
    } else if (flag == "--clusters") {
      o.clusters = parse_positive(flag, value);
    } else if (flag == "--spread") {
      std::string text(value);
      char* end = nullptr;
      o.spread = std::strtod(text.c_str(), &end);
      // strtod must consume the whole text. !(spread >= 0) rejects negatives and NaN, and isfinite
      // rejects infinity, so "0.5x", "-1" and "inf" all fail.
      if (text.empty() || *end != '\0' || !(o.spread >= 0) || !std::isfinite(o.spread)) {
        usage_error("--spread wants a finite number >= 0");
      }
    } else if (flag == "--seed") {
      o.seed = parse_u64(flag, value);
    } else if (flag == "--base") {
      o.base_file = std::string(value);
    } else if (flag == "--query") {
      o.query_file = std::string(value);
    } else {
      usage_error("unknown option " + std::string(flag));
    }
  }
  // Both files or neither; a lone --base or --query would leave the other set undefined.
  if (o.base_file.empty() != o.query_file.empty()) usage_error("--base and --query go together");
  // hardware_concurrency may report 0, and max keeps at least one thread.
  if (o.threads == 0) o.threads = std::max(1u, std::thread::hardware_concurrency());
  return o;
}

// Reads at most `limit` vectors of an .fvecs file (per vector: int32 LE
// dimension, then that many float32 LE). Every record must have the first
// record's dimension and lie wholly inside the file.
Dataset read_fvecs(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  in.seekg(0, std::ios::end);
  // The file size bounds every later read, so a bad header fails on a size check instead of a long
  // read.
  std::streamoff file_size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (file_size < 0) throw std::runtime_error("cannot size " + path);
  uint64_t remaining = static_cast<uint64_t>(file_size);

  Dataset out;
  std::string record;
  size_t count = 0;
  while (remaining > 0 && count < limit) {
    char header[4];
    // The remaining-bytes check comes first, so a file ending mid-header fails here with a clear
    // message.
    if (remaining < 4 || !in.read(header, 4)) throw std::runtime_error(path + ": truncated record header");
    remaining -= 4;
    // The header is a little-endian int32; zero or negative dimensions are rejected.
    auto d = static_cast<int32_t>(lumra::get_u32_le(header));
    if (d <= 0) throw std::runtime_error(path + ": record " + std::to_string(count) + " has dimension " +
                                         std::to_string(d));
    auto dim = static_cast<size_t>(d);
    if (out.dim != 0 && dim != out.dim) {
      throw std::runtime_error(path + ": record " + std::to_string(count) + " has dimension " +
                               std::to_string(dim) + ", not " + std::to_string(out.dim));
    }
    // This is true when fewer than dim floats remain. For example, 10 bytes left with dim 3 gives
    // 10 / 4 = 2 < 3.
    if (remaining / 4 < dim) throw std::runtime_error(path + ": truncated record " + std::to_string(count));
    if (out.dim == 0) {
      out.dim = dim;
      // Reserve only what the rest of the file can hold.
      uint64_t records = remaining / (4 * static_cast<uint64_t>(dim) + 4) + 1;
      out.data.reserve(static_cast<size_t>(std::min<uint64_t>(limit, records)) * dim);
    }
    // The record buffer is reused across records and only resized to the byte length.
    record.resize(4 * dim);
    if (!in.read(record.data(), static_cast<std::streamsize>(record.size()))) {
      throw std::runtime_error(path + ": read failed in record " + std::to_string(count));
    }
    remaining -= 4 * dim;
    // Each float is decoded little-endian from its own offset, whatever the host's byte order.
    for (size_t j = 0; j < dim; ++j) out.data.push_back(lumra::get_f32_le(record.data() + 4 * j));
    ++count;
  }
  // An empty file, or one with no whole record, throws here.
  if (count == 0) throw std::runtime_error(path + ": no vectors");
  return out;
}

// Gaussian clusters: centres from N(0, 1) per component, members scattered
// around them with N(0, spread). Base and queries share the centres.
void make_clusters(const Options& o, Dataset& base, Dataset& queries) {
  // One generator seeded by --seed draws the centres, then the base, then the queries. The same
  // seed and sizes therefore give the same vectors.
  std::mt19937_64 rng(o.seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, static_cast<float>(o.spread));
  // --clusters is positive by parsing, so clusters - 1 does not wrap.
  std::uniform_int_distribution<size_t> pick(0, o.clusters - 1);
  std::vector<float> centres(o.clusters * o.dim);
  for (float& x : centres) x = unit(rng);
  auto fill = [&](Dataset& set, size_t count) {
    set.dim = o.dim;
    set.data.resize(count * o.dim);
    for (size_t i = 0; i < count; ++i) {
      // Each vector draws its centre uniformly, so clusters get about n / clusters members each.
      const float* c = centres.data() + pick(rng) * o.dim;
      for (size_t j = 0; j < o.dim; ++j) set.data[i * o.dim + j] = c[j] + spread(rng);
    }
  };
  fill(base, o.n);
  fill(queries, o.queries);
}

// The k nearest base rows of every query by exact scan, nearest first.
std::vector<std::vector<uint32_t>> ground_truth(const Dataset& base, const Dataset& queries, size_t k,
                                                Metric metric) {
  std::vector<std::vector<uint32_t>> truth(queries.size());
  // parallel_for hands out ranges of queries. Each range gets its own scored buffer and writes
  // only its own truth entries, so no locking is needed.
  lumra::index::ThreadPool::global().parallel_for(queries.size(), [&](size_t begin, size_t end) {
    std::vector<std::pair<float, uint32_t>> scored(base.size());
    for (size_t q = begin; q < end; ++q) {
      for (size_t i = 0; i < base.size(); ++i) {
        scored[i] = {lumra::index::distance(queries.row(q), base.row(i), metric), static_cast<uint32_t>(i)};
      }
      size_t take = std::min(k, scored.size());
      // When neither distance is less, the lower slot wins. The truth list therefore does not
      // depend on partial_sort's handling of ties.
      auto less = [](const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) {
        if (lumra::index::distance_less(a.first, b.first)) return true;
        if (lumra::index::distance_less(b.first, a.first)) return false;
        return a.second < b.second;
      };
      std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(take), scored.end(), less);
      truth[q].resize(take);
      for (size_t j = 0; j < take; ++j) truth[q][j] = scored[j].second;
    }
  });
  return truth;
}

// Hits over the total truth size. For example, with k = 10 and two queries finding 9 and 10 of
// their truth rows, recall is 19 / 20 = 0.95. found must hold an entry for every query in truth.
double recall(const std::vector<std::vector<uint32_t>>& found, const std::vector<std::vector<uint32_t>>& truth) {
  size_t hits = 0;
  size_t wanted = 0;
  for (size_t q = 0; q < truth.size(); ++q) {
    std::vector<uint32_t> want = truth[q];
    std::sort(want.begin(), want.end());
    for (uint32_t slot : found[q]) hits += std::binary_search(want.begin(), want.end(), slot) ? 1 : 0;
    wanted += want.size();
  }
  return wanted == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(wanted);
}

// One point of a recall curve.
struct Point {
  size_t ef;
  double recall;
  double qps;
};

// The query rate at recall `target`, linear in recall between the two beam
// widths around it; NaN when no width reaches it.
double qps_at(const std::vector<Point>& curve, double target) {
  for (size_t i = 0; i < curve.size(); ++i) {
    if (curve[i].recall < target) continue;
    // Equal recalls would divide by zero, so the later point's rate is taken directly.
    if (i == 0 || curve[i].recall == curve[i - 1].recall) return curve[i].qps;
    const Point& a = curve[i - 1];
    const Point& b = curve[i];
    const double t = (target - a.recall) / (b.recall - a.recall);
    return a.qps + t * (b.qps - a.qps);
  }
  return std::nan("");
}

double median(std::vector<double> v) {
  // NaN entries, which mark runs that never reached a target, are dropped. A figure is therefore
  // the median of the runs that did reach it, and NaN only if none did.
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  // Even counts average the middle two: {1, 3, 4, 8} gives 3.5.
  return v.size() % 2 == 1 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// What one run measured for one engine.
struct EngineRun {
  double build_seconds = 0;
  double build_cpu_seconds = 0;
  double graph_bytes_per_vector = 0;
  double mean_degree = 0;  // layer-0 out-degree
  // Stays 0 unless the hnswlib block runs, and the summary prints it only when the median is
  // positive.
  double distance_ns = 0;  // per distance, query to rows in random order
  std::vector<Point> curve;
  std::vector<Point> sq8_curve;
  // Indexed like o.search_threads, which summarise relies on.
  std::vector<double> parallel_qps;  // per entry of --search-threads
};

// Answers every query with search(q, out) on `threads` threads taking the next
// query from a shared counter; returns queries per second.
template <class Search>
double run_queries(size_t queries, size_t threads, std::vector<std::vector<uint32_t>>& found, Search&& search) {
  // Slot found[q] is written only by the thread that claimed q, so no lock is needed. found must
  // hold at least `queries` lists.
  std::atomic<size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  const auto work = [&] {
    for (;;) {
      const size_t q = next.fetch_add(1);
      if (q >= queries) return;
      search(q, found[q]);
    }
  };
  // With one thread the work runs on the caller's thread and no thread is spawned.
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
  }
  const double seconds = seconds_since(start);
  // A zero duration reports 0 rather than dividing by zero.
  return seconds > 0 ? static_cast<double>(queries) / seconds : 0.0;
}

// Nanoseconds per distance(q, slot) over a fixed random order of slots, the
// queries in turn, as a walk meets rows (mostly out of cache); the best of three.
template <class Dist>
double ns_per_distance(const std::vector<uint32_t>& order, size_t queries, Dist&& dist) {
  double best = 1e300;
  float sink = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    // Step i pairs slot order[i] with query i mod queries. Queries must be non-empty.
    for (size_t i = 0; i < order.size(); ++i) sink += dist(i % queries, order[i]);
    best = std::min(best, seconds_since(start));
  }
  // Storing the sum in a volatile keeps the compiler from discarding the distance calls.
  static volatile float keep;
  keep = sink;
  return best * 1e9 / static_cast<double>(order.size());
}

void print_point(const char* engine, const char* walk, size_t n, size_t dim, size_t run, const Point& p) {
  std::printf("{\"engine\": \"%s\", \"walk\": \"%s\", \"n\": %zu, \"dim\": %zu, \"run\": %zu, \"ef\": %zu, "
              "\"recall_at_k\": %.4f, \"qps_1thread\": %.1f}\n",
              engine, walk, n, dim, run, p.ef, p.recall, p.qps);
  // Flushed so that each line is visible as soon as it is measured, even if the run stops later.
  std::fflush(stdout);
}

#if LUMRA_BENCH_HNSWLIB
// hnswlib has no cosine space: cosine runs as inner product over unit rows.
std::vector<float> for_hnswlib(const Dataset& set, Metric metric) {
  std::vector<float> out = set.data;
  // Euclidean and dot-product rows go to hnswlib unchanged.
  if (metric != Metric::Cosine) return out;
  for (size_t i = 0; i < set.size(); ++i) {
    float* row = out.data() + i * set.dim;
    double norm2 = 0;
    for (size_t j = 0; j < set.dim; ++j) norm2 += static_cast<double>(row[j]) * row[j];
    // A zero row cannot be scaled to unit length and stays as it is.
    if (norm2 == 0) continue;
    // The norm is summed in double and each row scaled to unit length, so the inner product of two
    // rows equals their cosine.
    auto inv = static_cast<float>(1.0 / std::sqrt(norm2));
    for (size_t j = 0; j < set.dim; ++j) row[j] *= inv;
  }
  return out;
}

#endif

int run(const Options& o) {
  // The pool reads its size once, on first use.
  std::string threads_text = std::to_string(o.threads);
  // Must come before the first ThreadPool::global() call, which happens inside ground_truth below.
  setenv("LUMRA_NUM_THREADS", threads_text.c_str(), 1);

  Dataset base;
  Dataset queries;
  if (!o.base_file.empty()) {
    // Without --n, the whole base file is read; the query file is always capped at --queries.
    base = read_fvecs(o.base_file, o.n_given ? o.n : std::numeric_limits<size_t>::max());
    queries = read_fvecs(o.query_file, o.queries);
    if (queries.dim != base.dim) {
      throw std::runtime_error("query dimension " + std::to_string(queries.dim) + " differs from base dimension " +
                               std::to_string(base.dim));
    }
    if (o.dim_given && o.dim != base.dim) {
      throw std::runtime_error("--dim " + std::to_string(o.dim) + " differs from the files' dimension " +
                               std::to_string(base.dim));
    }
  } else {
    std::fprintf(stderr, "generating %zu + %zu vectors of dim %zu in %zu clusters (spread %g, seed %llu)\n", o.n,
                 o.queries, o.dim, o.clusters, o.spread, static_cast<unsigned long long>(o.seed));
    make_clusters(o, base, queries);
  }
  size_t n = base.size();
  size_t dim = base.dim;
  // Slots are uint32_t throughout, in the truth lists, the found lists and hnswlib's labels cast
  // back.
  if (n > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("too many base vectors");
  // Truth lists hold min(k, n) rows, so a k larger than n could never reach full recall.
  if (o.k > n) throw std::runtime_error("--k exceeds the number of base vectors");
  if (static_cast<uint64_t>(n) * dim < lumra::index::kExactScanThreshold) {
    std::fprintf(stderr, "note: n*dim is below %llu, so our index answers by exact scan\n",
                 static_cast<unsigned long long>(lumra::index::kExactScanThreshold));
  }

  auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<uint32_t>> truth = ground_truth(base, queries, o.k, o.metric);
  std::fprintf(stderr, "exact ground truth for %zu queries: %.1f s on %zu threads\n", queries.size(),
               seconds_since(start), lumra::index::ThreadPool::global().size());
  const size_t nq = queries.size();
  std::vector<std::vector<uint32_t>> found(nq);

  std::vector<EngineRun> ours_runs, theirs_runs;
  std::vector<double> exact_ms, floor_ms;
  // Each figure is the best of kReps timings taken in turns with the other
  // engine: on a shared machine the least disturbed timing is the truest.
  constexpr size_t kReps = 3;
  // --parallel-ef wins if given. Otherwise the first width, ascending, reaching recall 0.99 is
  // used, for example 96 when 64 gives 0.97 and 96 gives 0.991. Otherwise the widest width is
  // used.
  const auto par_ef_of = [&](const std::vector<Point>& curve) {
    if (o.parallel_ef != 0) return o.parallel_ef;
    for (const Point& p : curve) {
      if (p.recall >= 0.99) return p.ef;
    }
    return o.ef.back();
  };
  for (size_t run = 0; run < o.runs; ++run) {
    EngineRun ours_run, theirs_run;
    // A fresh index each run, so every build starts empty and runs measure the same work.
    lumra::index::HnswIndex ours(dim, o.metric, o.m, o.ef_construction);
    start = std::chrono::steady_clock::now();
    double cpu = process_cpu_seconds();
    ours.insert_batch(base.data);
    ours_run.build_seconds = seconds_since(start);
    // Process CPU time beside wall time; their ratio shows how many cores the build kept busy.
    ours_run.build_cpu_seconds = process_cpu_seconds() - cpu;
    ours_run.graph_bytes_per_vector = static_cast<double>(ours.graph_memory_bytes()) / static_cast<double>(n);
    // The mean is taken over layer-0 neighbour lists only.
    for (uint32_t s = 0; s < n; ++s) ours_run.mean_degree += static_cast<double>(ours.neighbors(s, 0).size());
    ours_run.mean_degree /= static_cast<double>(n);
    std::fprintf(stderr, "run %zu: lumra built in %.2f s (%.1f CPU s)\n", run, ours_run.build_seconds,
                 ours_run.build_cpu_seconds);
    const auto ours_knn = [&](size_t ef) {
      // The inner lambda copies ef and references the rest, so each closure keeps the width it was
      // made with.
      return [&ours, &queries, &o, ef](size_t q, std::vector<uint32_t>& out) {
        out.clear();
        for (const lumra::index::Candidate& c : ours.search(queries.row(q), o.k, ef)) out.push_back(c.slot);
      };
    };

#if LUMRA_BENCH_HNSWLIB
    // Normalised copies are made only for hnswlib; our index gets the raw rows.
    std::vector<float> theirs_base = for_hnswlib(base, o.metric);
    std::vector<float> theirs_queries = for_hnswlib(queries, o.metric);
    // Capacity is exactly n. Euclidean maps to hnswlib's L2 space, and both cosine and dot product
    // map to inner product.
    lumra::bench::HnswlibPeer theirs(o.metric == Metric::Euclidean, dim, n, o.m, o.ef_construction);
    start = std::chrono::steady_clock::now();
    cpu = process_cpu_seconds();
    theirs.build(theirs_base.data(), n, o.threads);
    theirs_run.build_seconds = seconds_since(start);
    theirs_run.build_cpu_seconds = process_cpu_seconds() - cpu;
    theirs_run.graph_bytes_per_vector = theirs.graph_bytes() / static_cast<double>(n);
    theirs_run.mean_degree = theirs.mean_layer0_degree();
    {
      // The time of one distance as each walk computes it: ours through the
      // cosine terms kept beside the rows where they are kept, else the kernel.
      std::vector<uint32_t> order(size_t{1} << 21);
      // A fixed start for the xorshift steps, so every run and both engines time the same order.
      uint64_t x = 0x9E3779B97F4A7C15ull;
      for (uint32_t& slot : order) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The modulo maps each draw onto a base row.
        slot = static_cast<uint32_t>(x % n);
      }
      const float* rows = ours.vector_store().floats().data();
      const std::span<const lumra::index::RowSquare> squares = ours.vector_store().row_squares();
      const lumra::index::CosineFromSquares& cos = lumra::index::CosineFromSquares::picked();
      const lumra::index::DistanceKernel kernel(o.metric);
      std::vector<lumra::index::RowSquare> query_squares;
      // The cosine path is timed only when the store keeps one square per row. Query squares are
      // computed up front so that only the per-pair cost is timed.
      const bool kept = squares.size() == n;
      for (size_t q = 0; q < nq && kept; ++q) query_squares.push_back(cos.row_square(queries.row(q).data(), dim));
      ours_run.distance_ns = ns_per_distance(order, nq, [&](size_t q, uint32_t slot) {
        const float* row = rows + static_cast<size_t>(slot) * dim;
        if (kept) return cos(queries.row(q).data(), query_squares[q], row, squares[slot], dim);
        return kernel(queries.row(q).data(), row, dim);
      });
      theirs_run.distance_ns = ns_per_distance(order, nq, [&](size_t q, uint32_t slot) {
        // hnswlib's distance is timed on its own copies, which are normalised for cosine.
        return theirs.distance(theirs_queries.data() + q * dim, theirs_base.data() + static_cast<size_t>(slot) * dim);
      });
      std::printf("{\"engine\": \"lumra\", \"run\": %zu, \"distance_ns\": %.2f}\n"
                  "{\"engine\": \"hnswlib\", \"run\": %zu, \"distance_ns\": %.2f}\n",
                  run, ours_run.distance_ns, run, theirs_run.distance_ns);
    }
    std::fprintf(stderr, "run %zu: hnswlib built in %.2f s (%.1f CPU s)\n", run, theirs_run.build_seconds,
                 theirs_run.build_cpu_seconds);
    const auto theirs_knn = [&](size_t ef) {
      // The width is set on the shared index when the closure is made, on the main thread before
      // any worker starts, because set_ef is not thread safe.
      theirs.set_ef(ef);
      return [&theirs, &theirs_queries, &o, dim](size_t q, std::vector<uint32_t>& out) {
        theirs.search(theirs_queries.data() + q * dim, o.k, out);
      };
    };
#endif

    // Single-thread curves, the two engines in turns at every beam width.
    for (size_t ef : o.ef) {
      Point mine{ef, 0, 0};
      Point peer{ef, 0, 0};
      for (size_t rep = 0; rep < kReps; ++rep) {
        // The best rate of kReps is kept. Recall is read right after each engine's pass because
        // both engines write into the same found lists.
        mine.qps = std::max(mine.qps, run_queries(nq, 1, found, ours_knn(ef)));
        mine.recall = recall(found, truth);
#if LUMRA_BENCH_HNSWLIB
        peer.qps = std::max(peer.qps, run_queries(nq, 1, found, theirs_knn(ef)));
        peer.recall = recall(found, truth);
#endif
      }
      ours_run.curve.push_back(mine);
      print_point("lumra", "float", n, dim, run, mine);
#if LUMRA_BENCH_HNSWLIB
      theirs_run.curve.push_back(peer);
      print_point("hnswlib", "float", n, dim, run, peer);
#endif
    }
    // Many queries at once, at the width where each engine reaches 0.99.
    const size_t ours_par_ef = par_ef_of(ours_run.curve);
#if LUMRA_BENCH_HNSWLIB
    const size_t theirs_par_ef = par_ef_of(theirs_run.curve);
#endif
    for (size_t threads : o.search_threads) {
      double mine = 0, peer = 0;
      for (size_t rep = 0; rep < kReps; ++rep) {
        // Each engine runs at its own width from par_ef_of, not at a common one.
        mine = std::max(mine, run_queries(nq, threads, found, ours_knn(ours_par_ef)));
#if LUMRA_BENCH_HNSWLIB
        peer = std::max(peer, run_queries(nq, threads, found, theirs_knn(theirs_par_ef)));
#endif
      }
      ours_run.parallel_qps.push_back(mine);
      std::printf("{\"engine\": \"lumra\", \"run\": %zu, \"ef\": %zu, \"search_threads\": %zu, \"qps\": %.1f}\n",
                  run, ours_par_ef, threads, mine);
#if LUMRA_BENCH_HNSWLIB
      theirs_run.parallel_qps.push_back(peer);
      std::printf("{\"engine\": \"hnswlib\", \"run\": %zu, \"ef\": %zu, \"search_threads\": %zu, \"qps\": %.1f}\n",
                  run, theirs_par_ef, threads, peer);
#endif
    }
    // The walk on SQ8 codes, re-ranked at full precision.
    ours.enable_quantization();
    for (size_t ef : o.ef) {
      Point p{ef, 0, 0};
      // Only the last repetition's answers remain in found, and recall is taken from them.
      for (size_t rep = 0; rep < kReps; ++rep) p.qps = std::max(p.qps, run_queries(nq, 1, found, ours_knn(ef)));
      p.recall = recall(found, truth);
      ours_run.sq8_curve.push_back(p);
      print_point("lumra", "sq8", n, dim, run, p);
    }
    ours_runs.push_back(std::move(ours_run));
#if LUMRA_BENCH_HNSWLIB
    theirs_runs.push_back(std::move(theirs_run));
#endif

    // The exact scan over the most rows it answers, beside one streaming
    // read of the same rows, both on this thread.
    {
      // The default (threshold - 1) / dim rows keeps rows * dim below the threshold, so the
      // assembled index answers by exact scan.
      size_t rows = o.exact_rows != 0 ? o.exact_rows : (lumra::index::kExactScanThreshold - 1) / dim;
      rows = std::min(rows, n);
      lumra::index::HnswIndex::Parts parts;
      parts.dim = dim;
      parts.metric = o.metric;
      parts.m = o.m;
      parts.ef_construction = o.ef_construction;
      // An index with no graph: every level 0 and every list empty. Only the copied rows and their
      // norms are present.
      parts.entry_point = 0;
      parts.store.owned().assign(base.data.begin(), base.data.begin() + static_cast<std::ptrdiff_t>(rows * dim));
      for (size_t i = 0; i < rows; ++i) parts.norms.push_back(lumra::index::vector_norm(base.row(i)));
      parts.levels.assign(rows, 0);
      parts.list_sizes.assign(rows, 0);
      const lumra::index::HnswIndex scan = lumra::index::HnswIndex::assemble(std::move(parts));
      const std::span<const float> floats = scan.vector_store().floats();
      // Per query, the best of its timings; the two in turns.
      const size_t reps = std::max<size_t>(1, std::min<size_t>(nq, 100));
      uint64_t sink = 0;
      double floor_best = 1e300, exact_best = 1e300;
      for (size_t q = 0; q < reps; ++q) {
        for (size_t rep = 0; rep < kReps; ++rep) {
          start = std::chrono::steady_clock::now();
          const auto* words = reinterpret_cast<const uint64_t*>(floats.data());
          uint64_t acc = 0;
          // XORs the rows as 64-bit words, two floats per word. This is the cost of merely
          // streaming the same bytes the scan reads.
          for (size_t i = 0; i < floats.size() / 2; ++i) acc ^= words[i];
          sink ^= acc;
          floor_best = std::min(floor_best, seconds_since(start));
          start = std::chrono::steady_clock::now();
          // ef 0 on an index below the threshold. Slot front() feeds the sink so the search is not
          // optimised away, which needs k to be at least 1.
          sink ^= scan.search(queries.row(q), o.k, 0).front().slot;
          exact_best = std::min(exact_best, seconds_since(start));
        }
      }
      // The best timing over all queries and repetitions, in milliseconds.
      floor_ms.push_back(1e3 * floor_best);
      exact_ms.push_back(1e3 * exact_best);
      std::printf("{\"exact_scan_rows\": %zu, \"run\": %zu, \"exact_ms\": %.3f, \"streaming_read_ms\": %.3f, "
                  "\"sink\": %llu}\n",
                  rows, run, exact_ms.back(), floor_ms.back(), static_cast<unsigned long long>(sink & 1));
    }
  }

  // Medians over the runs.
  const auto summarise = [&](const char* engine, const std::vector<EngineRun>& runs) {
    std::vector<double> build, cpu, bytes, degree, q95, q99, s95, s99, best, sbest, dist_ns;
    std::vector<std::vector<double>> par(o.search_threads.size());
    for (const EngineRun& r : runs) {
      // The build rate is n divided by the run's wall seconds.
      build.push_back(static_cast<double>(n) / r.build_seconds);
      cpu.push_back(r.build_cpu_seconds);
      bytes.push_back(r.graph_bytes_per_vector);
      degree.push_back(r.mean_degree);
      dist_ns.push_back(r.distance_ns);
      q95.push_back(qps_at(r.curve, 0.95));
      q99.push_back(qps_at(r.curve, 0.99));
      // Last point is the widest ef, since o.ef is ascending.
      best.push_back(r.curve.empty() ? 0.0 : r.curve.back().recall);
      // hnswlib has no SQ8 curve, so these keys appear only in our summary.
      if (!r.sq8_curve.empty()) {
        s95.push_back(qps_at(r.sq8_curve, 0.95));
        s99.push_back(qps_at(r.sq8_curve, 0.99));
        sbest.push_back(r.sq8_curve.back().recall);
      }
      // par[i] gathers the rate at o.search_threads[i] across runs.
      for (size_t i = 0; i < r.parallel_qps.size(); ++i) par[i].push_back(r.parallel_qps[i]);
    }
    std::printf("{\"summary\": \"%s\", \"metric\": \"%s\", \"n\": %zu, \"dim\": %zu, \"runs\": %zu, "
                "\"build_vectors_per_second\": %.0f, \"build_cpu_seconds\": %.2f, \"graph_bytes_per_vector\": %.1f, "
                "\"mean_layer0_degree\": %.1f, "
                "\"qps_at_0.95\": %.0f, \"qps_at_0.99\": %.0f, \"recall_at_widest_ef\": %.4f",
                engine, o.metric_name.c_str(), n, dim, runs.size(), median(build), median(cpu), median(bytes), median(degree),
                median(q95), median(q99), median(best));
    if (!s95.empty()) {
      std::printf(", \"sq8_qps_at_0.95\": %.0f, \"sq8_qps_at_0.99\": %.0f, \"sq8_recall_at_widest_ef\": %.4f",
                  median(s95), median(s99), median(sbest));
    }
    for (size_t i = 0; i < par.size(); ++i) {
      std::printf(", \"qps_%zu_threads\": %.0f", o.search_threads[i], median(par[i]));
    }
    if (median(dist_ns) > 0) std::printf(", \"distance_ns\": %.2f", median(dist_ns));
    std::printf("}\n");
    // Returned in the order the ratio line below divides: build rate, qps at 0.95, qps at 0.99,
    // graph bytes.
    return std::vector<double>{median(build), median(q95), median(q99), median(bytes)};
  };
  const std::vector<double> a = summarise("lumra", ours_runs);
  // The ratio shows how many times longer the exact scan takes than a plain read of its rows.
  std::printf("{\"summary\": \"exact_scan\", \"exact_ms\": %.3f, \"streaming_read_ms\": %.3f, \"ratio\": %.2f}\n",
              median(exact_ms), median(floor_ms), median(exact_ms) / median(floor_ms));
  // Empty unless hnswlib was compiled in, in which case only our summary and the exact scan are
  // printed.
  if (!theirs_runs.empty()) {
    const std::vector<double> b = summarise("hnswlib", theirs_runs);
    // Above 1 means ours is higher; for graph_bytes, that means more memory per vector.
    std::printf("{\"summary\": \"ratio lumra/hnswlib\", \"build\": %.2f, \"qps_at_0.95\": %.2f, \"qps_at_0.99\": %.2f, "
                "\"graph_bytes\": %.2f}\n",
                a[0] / b[0], a[1] / b[1], a[2] / b[2], a[3] / b[3]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Outside the try block: bad flags exit through usage_error with status 2, while failures inside
  // run return 1.
  Options options = parse_options(argc, argv);
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "index_bench: %s\n", e.what());
    return 1;
  }
}
