// Searches after deletes, beside hnswlib's mark_deleted: clustered rows, with
// 10%, 50%, 75% and 95% of them deleted, scattered or in whole clusters (the
// queries' own clusters first). Prints one JSON line per case and engine:
// mean rows returned (of k), recall@k against the nearest live rows, queries
// per second on one thread, and which path our search took. The deletes of a
// pattern accumulate, so each pattern builds both indexes once.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/distance.h"
#include "core/index/hnsw_index.h"
#include "bench/bench_util.h"

#if LUMRA_BENCH_HNSWLIB
#include "bench/hnswlib_peer.h"
#endif

namespace lumra::bench {

[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr,
               "delete_bench: %s\n"
               "usage: delete_bench [--n N] [--dim D] [--clusters C] [--queries Q] [--k K] [--ef E]\n"
               "                    [--m M] [--ef-construction EF] [--threads T] [--seed S]\n",
               what.c_str());
  std::exit(2);
}

}  // namespace lumra::bench

namespace {

using namespace lumra::bench;
using lumra::index::Candidate;
using lumra::index::HnswIndex;
using lumra::index::Metric;

struct Options {
  size_t n = 25'000;
  size_t dim = 2'000;
  size_t clusters = 50;
  size_t queries = 100;
  size_t k = 10;
  size_t ef = 200;
  size_t m = 8;
  size_t ef_construction = 200;
  size_t threads = 4;
  uint64_t seed = 7;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) usage_error("missing value after " + std::string(flag));
    const std::string_view value = argv[++i];
    size_t* target = flag == "--n"                 ? &o.n
                     : flag == "--dim"             ? &o.dim
                     : flag == "--clusters"        ? &o.clusters
                     : flag == "--queries"         ? &o.queries
                     : flag == "--k"               ? &o.k
                     : flag == "--ef"              ? &o.ef
                     : flag == "--m"               ? &o.m
                     : flag == "--ef-construction" ? &o.ef_construction
                     : flag == "--threads"         ? &o.threads
                                                   : nullptr;
    if (flag == "--seed") {
      o.seed = parse_u64(flag, value);
    } else if (target != nullptr) {
      *target = parse_positive(flag, value);
    } else {
      usage_error("unknown option " + std::string(flag));
    }
  }
  if (o.m < 2) usage_error("--m must be at least 2");
  if (o.clusters > o.n) usage_error("--clusters must not exceed --n");
  return o;
}

// Row i lies near centre i % clusters; query q near centre q % (clusters / 10),
// the clusters deleted first.
struct Data {
  std::vector<float> rows;
  std::vector<float> queries;
};

Data make_data(const Options& o) {
  std::mt19937_64 rng(o.seed);
  std::normal_distribution<float> gauss;
  std::vector<float> centres(o.clusters * o.dim);
  for (float& x : centres) x = gauss(rng);
  const auto near = [&](size_t cluster, std::vector<float>& out) {
    for (size_t j = 0; j < o.dim; ++j) out.push_back(centres[cluster * o.dim + j] + 0.3f * gauss(rng));
  };
  Data d;
  d.rows.reserve(o.n * o.dim);
  for (size_t i = 0; i < o.n; ++i) near(i % o.clusters, d.rows);
  const size_t first_clusters = std::max<size_t>(1, o.clusters / 10);
  for (size_t q = 0; q < o.queries; ++q) near(q % first_clusters, d.queries);
  return d;
}

std::span<const float> row(const std::vector<float>& block, size_t i, size_t dim) {
  return {block.data() + i * dim, dim};
}

// The k nearest live rows of every query.
std::vector<std::vector<uint32_t>> truth(const Data& d, const std::vector<bool>& deleted, const Options& o) {
  std::vector<std::vector<uint32_t>> out(o.queries);
  std::vector<std::pair<float, uint32_t>> all;
  for (size_t q = 0; q < o.queries; ++q) {
    all.clear();
    for (uint32_t i = 0; i < o.n; ++i) {
      if (!deleted[i]) all.push_back({lumra::index::distance(row(d.queries, q, o.dim), row(d.rows, i, o.dim), Metric::Euclidean), i});
    }
    const size_t want = std::min(o.k, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(want), all.end());
    for (size_t t = 0; t < want; ++t) out[q].push_back(all[t].second);
  }
  return out;
}

struct Figures {
  double rows = 0, recall = 0, qps = 0;
};

// Runs search(q, out) for every query, once timed; rows and recall@k.
template <class Search>
Figures measure(const std::vector<std::vector<uint32_t>>& want, const Options& o, Search&& search) {
  Figures f;
  std::vector<std::vector<uint32_t>> got(o.queries);
  const auto start = std::chrono::steady_clock::now();
  for (size_t q = 0; q < o.queries; ++q) search(q, got[q]);
  f.qps = static_cast<double>(o.queries) / seconds_since(start);
  for (size_t q = 0; q < o.queries; ++q) {
    f.rows += static_cast<double>(got[q].size()) / static_cast<double>(o.queries);
    size_t hits = 0;
    for (uint32_t t : want[q]) hits += std::count(got[q].begin(), got[q].end(), t) > 0 ? 1 : 0;
    f.recall += (want[q].empty() ? 1.0 : static_cast<double>(hits) / static_cast<double>(want[q].size())) /
                static_cast<double>(o.queries);
  }
  return f;
}

void print(const char* engine, const char* pattern, size_t percent, const char* path, const Figures& f,
           const Options& o) {
  std::printf(
      "{\"bench\":\"deletes\",\"engine\":\"%s\",\"pattern\":\"%s\",\"deleted_pct\":%zu,\"n\":%zu,\"dim\":%zu,"
      "\"m\":%zu,\"k\":%zu,\"ef\":%zu,\"path\":\"%s\",\"mean_rows\":%.2f,\"recall\":%.4f,\"qps\":%.0f}\n",
      engine, pattern, percent, o.n, o.dim, o.m, o.k, o.ef, path, f.rows, f.recall, f.qps);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  ::setenv("LUMRA_NUM_THREADS", std::to_string(o.threads).c_str(), 1);
  const Data d = make_data(o);

  std::vector<uint32_t> scattered(o.n), clustered;
  for (uint32_t i = 0; i < o.n; ++i) scattered[i] = i;
  std::shuffle(scattered.begin(), scattered.end(), std::mt19937_64(o.seed + 1));
  for (uint32_t c = 0; c < o.clusters; ++c) {
    for (uint32_t i = c; i < o.n; i += static_cast<uint32_t>(o.clusters)) clustered.push_back(i);
  }

  for (const bool whole_clusters : {false, true}) {
    const char* pattern = whole_clusters ? "whole_clusters" : "scattered";
    const std::vector<uint32_t>& order = whole_clusters ? clustered : scattered;
    HnswIndex ours(o.dim, Metric::Euclidean, o.m, o.ef_construction);
    ours.insert_batch(d.rows);
#if LUMRA_BENCH_HNSWLIB
    HnswlibPeer theirs(true, o.dim, o.n, o.m, o.ef_construction);
    theirs.build(d.rows.data(), o.n, o.threads);
    theirs.set_ef(o.ef);
#endif
    std::vector<bool> deleted(o.n, false);
    size_t done = 0;
    for (const size_t percent : {0, 10, 50, 75, 95}) {
      for (; done < o.n * percent / 100; ++done) {
        deleted[order[done]] = true;
        ours.mark_deleted(order[done]);
#if LUMRA_BENCH_HNSWLIB
        theirs.mark_deleted(order[done]);
#endif
      }
      const auto want = truth(d, deleted, o);
      const bool exact = ours.live_count() * o.dim < lumra::index::kExactScanThreshold;
      print("lumra", pattern, percent, exact ? "exact" : "graph",
            measure(want, o,
                    [&](size_t q, std::vector<uint32_t>& out) {
                      for (const Candidate& c : ours.search(row(d.queries, q, o.dim), o.k, o.ef)) out.push_back(c.slot);
                    }),
            o);
#if LUMRA_BENCH_HNSWLIB
      print("hnswlib", pattern, percent, "graph",
            measure(want, o, [&](size_t q, std::vector<uint32_t>& out) { theirs.search(d.queries.data() + q * o.dim, o.k, out); }),
            o);
#endif
    }
  }
  return 0;
}
