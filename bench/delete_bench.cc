// Searches after deletes, beside hnswlib's mark_deleted: clustered rows, with
// 10%, 50%, 75% and 95% of them deleted, scattered or in whole clusters (the
// queries' own clusters first). Prints one JSON line per case and engine:
// mean rows returned (of k), recall@k against the nearest live rows, queries
// per second on one thread, and which path our search took. The deletes of a
// pattern accumulate, so each pattern builds both indexes once.
//
// With --scan, it times the exact scan instead: for each shape NxDxP (N rows
// of D floats, P% of them deleted, scattered or in whole runs of slots) one
// query on one thread, plain and through the filtered search with a filter
// that admits every slot, beside a fresh index of the same live rows, and
// checks that both return the same rows at the same distances. The scan never
// reads the graph, so these indexes are assembled without edges.
//
// With --cycles, it times writes and searches mixed after deletes: for each
// shape NxDxP an index of N rows with P% of them deleted at random beside a
// fresh index of the same live rows, both built with their graphs; the bulk
// delete, each of the first three searches after it, then {one add, then S
// searches} cycles for S = 1, 3 and 10 (the same rows added to both), with
// the median cycle, the mean add and search, the single worst search after a
// write, and whether every search returned the fresh index's rows at the same
// distances.

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
               "                    [--m M] [--ef-construction EF] [--threads T] [--seed S]\n"
               "       delete_bench --scan NxDxP[,NxDxP...] [--queries Q] [--k K] [--metric M] [--seed S]\n"
               "       delete_bench --cycles NxDxP[,NxDxP...] [--rounds R] [--queries Q] [--k K] [--ef E]\n"
               "                    [--m M] [--ef-construction EF] [--threads T] [--metric M] [--seed S]\n",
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
  std::string scan;  // shapes for the exact-scan figures; empty: the graph cases
  std::string cycles;  // shapes for the write-and-search cycles
  size_t rounds = 10;  // cycles per number of searches
  Metric metric = Metric::Cosine;  // of the exact-scan figures and the cycles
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
                     : flag == "--rounds"          ? &o.rounds
                                                   : nullptr;
    if (flag == "--seed") {
      o.seed = parse_u64(flag, value);
    } else if (flag == "--scan") {
      o.scan = std::string(value);
    } else if (flag == "--cycles") {
      o.cycles = std::string(value);
    } else if (flag == "--metric") {
      o.metric = parse_metric(flag, value);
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


// ---- exact-scan figures (--scan) ----

struct Shape {
  size_t n = 0, dim = 0, percent = 0;
};

std::vector<Shape> parse_shapes(std::string_view spec) {
  std::vector<Shape> out;
  size_t start = 0;
  while (start <= spec.size()) {
    const size_t comma = std::min(spec.find(',', start), spec.size());
    const std::string_view one = spec.substr(start, comma - start);
    const size_t x1 = one.find('x'), x2 = x1 == std::string_view::npos ? x1 : one.find('x', x1 + 1);
    if (x2 == std::string_view::npos) usage_error("--scan wants NxDxP, got '" + std::string(one) + "'");
    Shape s{parse_positive("--scan", one.substr(0, x1)), parse_positive("--scan", one.substr(x1 + 1, x2 - x1 - 1)),
            static_cast<size_t>(parse_u64("--scan", one.substr(x2 + 1)))};
    if (s.percent > 100) usage_error("--scan wants a share of at most 100%");
    out.push_back(s);
    start = comma + 1;
  }
  return out;
}

// An index over n rows without graph edges: every node on level 0 with empty
// lists, entry point 0. The exact scan reads only rows and deletion marks.
HnswIndex assemble_without_edges(std::span<const float> rows, size_t dim, Metric metric) {
  const size_t n = rows.size() / dim;
  HnswIndex::Parts parts;
  parts.dim = dim;
  parts.metric = metric;
  parts.m = 16;
  parts.ef_construction = 200;
  parts.entry_point = n == 0 ? lumra::index::kNoEntryPoint : 0;
  parts.store.owned().assign(rows.begin(), rows.end());
  parts.norms.resize(n);
  for (size_t i = 0; i < n; ++i) {
    float sum = -0.0f;
    for (size_t j = 0; j < dim; ++j) sum += rows[i * dim + j] * rows[i * dim + j];
    parts.norms[i] = std::sqrt(sum);
  }
  parts.levels.assign(n, 0);
  parts.list_sizes.assign(n, 0);
  return HnswIndex::assemble(std::move(parts));
}

// Microseconds per call of each search(q) over the queries, the best of five
// passes; the searches take turns within each pass, so that a shared machine
// disturbs them alike.
template <size_t kCount, class Search>
std::array<double, kCount> us_per_query(size_t queries, const std::array<Search, kCount>& searches) {
  std::array<double, kCount> best{};
  for (int pass = 0; pass < 5; ++pass) {
    for (size_t i = 0; i < kCount; ++i) {
      const auto start = std::chrono::steady_clock::now();
      for (size_t q = 0; q < queries; ++q) searches[i](q);
      const double us = 1e6 * seconds_since(start) / static_cast<double>(std::max<size_t>(queries, 1));
      if (pass == 0 || us < best[i]) best[i] = us;
    }
  }
  return best;
}

// Whether got (slots of the deleted index) equals want (slots of the fresh
// one, mapped back through live) in slots, distance bits and order.
bool same_rows(const std::vector<Candidate>& got, const std::vector<Candidate>& want,
               const std::vector<uint32_t>& live) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].slot != live[want[i].slot]) return false;
    if (std::bit_cast<uint32_t>(got[i].distance) != std::bit_cast<uint32_t>(want[i].distance)) return false;
  }
  return true;
}

// A random P% of the shape's N slots.
std::vector<bool> scattered_share(const Shape& shape, uint64_t seed) {
  std::vector<uint32_t> order(shape.n);
  for (uint32_t i = 0; i < shape.n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
  std::vector<bool> deleted(shape.n, false);
  for (size_t i = 0; i < shape.n * shape.percent / 100; ++i) deleted[order[i]] = true;
  return deleted;
}

// The slots that are not deleted, ascending, and their rows side by side.
std::pair<std::vector<uint32_t>, std::vector<float>> live_part(const std::vector<float>& rows, size_t dim,
                                                               const std::vector<bool>& deleted) {
  std::pair<std::vector<uint32_t>, std::vector<float>> out;
  for (uint32_t i = 0; i < deleted.size(); ++i) {
    if (deleted[i]) continue;
    out.first.push_back(i);
    const std::span<const float> r = row(rows, i, dim);
    out.second.insert(out.second.end(), r.begin(), r.end());
  }
  return out;
}

// Gaussian rows: n of them, dim floats each.
std::vector<float> gaussian_rows(size_t n, size_t dim, std::mt19937_64& rng, std::normal_distribution<float>& gauss) {
  std::vector<float> out(n * dim);
  for (float& x : out) x = gauss(rng);
  return out;
}

const char* metric_name(Metric m) {
  static constexpr const char* kNames[] = {"cosine", "euclidean", "dot_product"};
  return kNames[static_cast<size_t>(m)];
}

void run_scan(const Options& o) {
  const char* metric = metric_name(o.metric);
  for (const Shape& shape : parse_shapes(o.scan)) {
    std::mt19937_64 rng(o.seed);
    std::normal_distribution<float> gauss;
    const std::vector<float> rows = gaussian_rows(shape.n, shape.dim, rng, gauss);
    const std::vector<float> queries = gaussian_rows(o.queries, shape.dim, rng, gauss);
    const auto query = [&](size_t q) { return std::span<const float>(queries.data() + q * shape.dim, shape.dim); };

    for (const bool runs : {false, true}) {
      // Scattered: a random share of the slots. Runs: the first P% of every
      // block of 1,000 slots, as whole documents or ranges go.
      std::vector<bool> deleted(shape.n, false);
      if (runs) {
        for (size_t i = 0; i < shape.n; ++i) deleted[i] = i % 1000 < shape.percent * 10;
      } else {
        deleted = scattered_share(shape, o.seed + 1);
      }
      const auto [live, live_rows] = live_part(rows, shape.dim, deleted);
      HnswIndex ours = assemble_without_edges(rows, shape.dim, o.metric);
      for (uint32_t i = 0; i < shape.n; ++i) {
        if (deleted[i]) ours.mark_deleted(i);
      }
      const HnswIndex fresh = assemble_without_edges(live_rows, shape.dim, o.metric);
      const bool exact = lumra::index::detail::below_exact_scan_threshold(ours.live_count(), shape.dim);

      bool same = true;
      const auto every = [](uint32_t) { return true; };
      for (size_t q = 0; q < o.queries; ++q) {
        same = same && same_rows(ours.search(query(q), o.k, o.ef), fresh.search(query(q), o.k, o.ef), live);
        same = same && same_rows(ours.search_filtered(query(q), o.k, o.ef, every),
                                 fresh.search_filtered(query(q), o.k, o.ef, every), live);
      }
      size_t sink = 0;
      using Search = std::function<void(size_t)>;
      const std::array<Search, 4> searches{
          [&](size_t q) { sink += ours.search(query(q), o.k, o.ef).size(); },
          [&](size_t q) { sink += fresh.search(query(q), o.k, o.ef).size(); },
          [&](size_t q) { sink += ours.search_filtered(query(q), o.k, o.ef, every).size(); },
          [&](size_t q) { sink += fresh.search_filtered(query(q), o.k, o.ef, every).size(); },
      };
      const auto [plain, plain_fresh, filtered, filtered_fresh] = us_per_query(o.queries, searches);
      std::printf(
          "{\"bench\":\"exact_scan\",\"pattern\":\"%s\",\"n\":%zu,\"dim\":%zu,\"deleted_pct\":%zu,\"live\":%zu,"
          "\"metric\":\"%s\",\"k\":%zu,\"path\":\"%s\",\"us\":%.1f,\"fresh_us\":%.1f,\"ratio\":%.2f,"
          "\"filtered_us\":%.1f,\"fresh_filtered_us\":%.1f,\"filtered_ratio\":%.2f,\"same\":%s,\"rows\":%zu}\n",
          runs ? "runs" : "scattered", shape.n, shape.dim, shape.percent, live.size(), metric, o.k,
          exact ? "exact" : "graph", plain, plain_fresh, plain / plain_fresh, filtered, filtered_fresh,
          filtered / filtered_fresh, same ? "true" : "false", sink / (4 * 5 * std::max<size_t>(o.queries, 1)));
      std::fflush(stdout);
    }
  }
}

// ---- writes and searches mixed (--cycles) ----

double us_since(std::chrono::steady_clock::time_point start) { return 1e6 * seconds_since(start); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Whether every exact-path search answered as the fresh index did.
bool run_cycles(const Options& o) {
  bool all_same = true;
  const char* metric = metric_name(o.metric);
  using Clock = std::chrono::steady_clock;
  for (const Shape& shape : parse_shapes(o.cycles)) {
    constexpr std::array<size_t, 3> kSearches = {1, 3, 10};
    std::mt19937_64 rng(o.seed);
    std::normal_distribution<float> gauss;
    const std::vector<float> rows = gaussian_rows(shape.n, shape.dim, rng, gauss);
    const std::vector<float> queries = gaussian_rows(o.queries, shape.dim, rng, gauss);
    const std::vector<float> added = gaussian_rows(kSearches.size() * o.rounds + 1, shape.dim, rng, gauss);
    const std::vector<bool> deleted = scattered_share(shape, o.seed + 1);
    // live[f] is our slot of the fresh index's slot f.
    auto [live, live_rows] = live_part(rows, shape.dim, deleted);

    HnswIndex ours(shape.dim, o.metric, o.m, o.ef_construction);
    ours.insert_batch(rows);
    HnswIndex fresh(shape.dim, o.metric, o.m, o.ef_construction);
    if (!live_rows.empty()) fresh.insert_batch(live_rows);
    const Clock::time_point delete_start = Clock::now();
    for (uint32_t i = 0; i < shape.n; ++i) {
      if (deleted[i]) ours.mark_deleted(i);
    }
    const double delete_ms = us_since(delete_start) / 1e3;
    const bool exact = lumra::index::detail::below_exact_scan_threshold(ours.live_count(), shape.dim);

    // One index's side of the figures: it answers queries, each timed.
    struct Side {
      HnswIndex& index;
      std::vector<double> cycles;
      double adds = 0, searches = 0, searched_us = 0, worst_us = 0;
      std::vector<Candidate> search(std::span<const float> q, const Options& o) {
        const Clock::time_point start = Clock::now();
        std::vector<Candidate> got = index.search(q, o.k, o.ef);
        const double us = us_since(start);
        searches += 1;
        searched_us += us;
        worst_us = std::max(worst_us, us);
        return got;
      }
      // One add, then `count` searches from query `first` on; returns their answers.
      std::vector<std::vector<Candidate>> cycle(std::span<const float> v, size_t first, size_t count,
                                                const std::vector<float>& queries, const Options& o) {
        const Clock::time_point start = Clock::now();
        index.add(v);
        adds += us_since(start);
        std::vector<std::vector<Candidate>> out;
        for (size_t i = 0; i < count; ++i) out.push_back(search(row(queries, (first + i) % o.queries, v.size()), o));
        cycles.push_back(us_since(start));
        return out;
      }
    };
    // On the exact path both must answer alike, to the bit.
    bool same = true;
    const auto compare = [&](const std::vector<std::vector<Candidate>>& got,
                             const std::vector<std::vector<Candidate>>& want) {
      for (size_t i = 0; exact && i < got.size(); ++i) same = same && same_rows(got[i], want[i], live);
    };
    const auto print_head = [&](const char* phase) {
      std::printf(
          "{\"bench\":\"delete_cycles\",\"phase\":\"%s\",\"n\":%zu,\"dim\":%zu,\"deleted_pct\":%zu,"
          "\"live\":%zu,\"metric\":\"%s\",\"k\":%zu,\"path\":\"%s\",",
          phase, shape.n, shape.dim, shape.percent, live.size(), metric, o.k, exact ? "exact" : "graph");
    };

    // The first three searches after the bulk delete, on each index in turn.
    std::array<double, 3> after{}, fresh_after{};
    {
      Side a{ours}, b{fresh};
      std::vector<std::vector<Candidate>> got, want;
      for (size_t i = 0; i < after.size(); ++i) {
        const double before = a.searched_us;
        got.push_back(a.search(row(queries, i % o.queries, shape.dim), o));
        after[i] = a.searched_us - before;
      }
      for (size_t i = 0; i < after.size(); ++i) {
        const double before = b.searched_us;
        want.push_back(b.search(row(queries, i % o.queries, shape.dim), o));
        fresh_after[i] = b.searched_us - before;
      }
      compare(got, want);
    }
    print_head("bulk_delete");
    std::printf("\"delete_ms\":%.1f,\"after_delete_us\":[%.0f,%.0f,%.0f],\"fresh_after_delete_us\":[%.0f,%.0f,%.0f]}\n",
                delete_ms, after[0], after[1], after[2], fresh_after[0], fresh_after[1], fresh_after[2]);
    std::fflush(stdout);

    // The first write after a batch builds the table of rows by value: one
    // add to each, untimed. Then the cycles take turns, ours first in even
    // rounds, so that neither always follows the other's writes.
    size_t next_add = 0, next_query = 0;
    for (HnswIndex* index : {&ours, &fresh}) index->add(row(added, next_add, shape.dim));
    ++next_add;
    live.push_back(static_cast<uint32_t>(ours.node_count() - 1));
    for (const size_t searches : kSearches) {
      Side a{ours}, b{fresh};
      for (size_t r = 0; r < o.rounds; ++r) {
        const std::span<const float> v = row(added, next_add++, shape.dim);
        std::vector<std::vector<Candidate>> got, want;
        if (r % 2 == 0) got = a.cycle(v, next_query, searches, queries, o);
        want = b.cycle(v, next_query, searches, queries, o);
        if (r % 2 == 1) got = a.cycle(v, next_query, searches, queries, o);
        next_query += searches;
        live.push_back(static_cast<uint32_t>(ours.node_count() - 1));
        compare(got, want);
      }
      const double per = a.searched_us / a.searches, fresh_per = b.searched_us / b.searches;
      const double cycle = median(a.cycles), fresh_cycle = median(b.cycles);
      const double rounds = static_cast<double>(o.rounds);
      print_head("add_then_searches");
      std::printf(
          "\"searches\":%zu,\"rounds\":%zu,\"cycle_us\":%.0f,\"fresh_cycle_us\":%.0f,\"cycle_ratio\":%.2f,"
          "\"add_us\":%.0f,\"fresh_add_us\":%.0f,\"search_us\":%.0f,\"fresh_search_us\":%.0f,\"search_ratio\":%.2f,"
          "\"worst_search_us\":%.0f,\"fresh_worst_search_us\":%.0f,\"worst_ratio\":%.2f,\"same\":%s}\n",
          searches, o.rounds, cycle, fresh_cycle, cycle / fresh_cycle, a.adds / rounds, b.adds / rounds, per,
          fresh_per, per / fresh_per, a.worst_us, b.worst_us, a.worst_us / b.worst_us,
          exact ? (same ? "true" : "false") : "null");
      std::fflush(stdout);
    }
    all_same = all_same && same;
  }
  return all_same;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  if (!o.scan.empty()) {
    run_scan(o);
    return 0;
  }
  ::setenv("LUMRA_NUM_THREADS", std::to_string(o.threads).c_str(), 1);
  if (!o.cycles.empty()) {
    if (run_cycles(o)) return 0;
    std::fprintf(stderr, "delete_bench: a search after deletes answered otherwise than a fresh index\n");
    return 1;
  }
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
