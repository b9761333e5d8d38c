// Measures what each kind of write leaves behind in the graph and what the
// reachability repair that ends every write costs. First, per write kind on
// data that cuts nodes off (clusters and huge rows under the dot product,
// copies of one row, tiny lists with duplicates), the layer-0 nodes that no
// other list names and those no walk from the entry point reaches, with the
// repair off and on. Then recall@10 of a graph whose rows were updated in
// place against a fresh build over the same rows. Last, on a large graph,
// the same batch with and without the repair, and batches of 128 and 129
// rows (the first linked wholly one by one, the second partly in parallel).
// Then, per number of copies of one row (2m, 300, 10,000), in a cluster and
// apart from the data, added one by one or in one batch or written onto
// rows in place: how often other rows' self-searches find the row first,
// beside the same rows without the copies, and how many rows a search at the
// copy returns, with k beyond the copies and with k = copies (hnswlib beside
// it where it was built in).
// Last (--only crowd), what a crowd of copies costs: searches with k 1 at
// the copies, among the rows of their cluster and elsewhere, and copies
// added one by one beside a crowd and without one, and as the crowd grows;
// and (--only crowd-updates) copies moved out of a crowd in place beside
// ordinary rows moved.
// Timings alternate the variants and report medians of --runs runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bench/bench_util.h"
#include "core/index/hnsw_index.h"

#if LUMRA_BENCH_HNSWLIB
#include "bench/hnswlib_peer.h"
#endif

namespace lumra::bench {

[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr,
               "write_bench: %s\n"
               "usage: write_bench [--scale PERCENT] [--big N] [--big-dim D] [--batch B] [--runs R]\n"
               "                   [--seed S] [--only kinds|updates|copies|crowd|crowd-updates|cost]\n"
               "  --scale shrinks the write-kind fixtures (100 = full size); --big 0 skips the\n"
               "  large-graph timings; --only runs one section.\n",
               what.c_str());
  std::exit(2);
}

namespace {

using index::HnswIndex;
using index::Metric;
using Rows = std::vector<std::vector<float>>;

struct Options {
  size_t scale = 100;
  size_t big = 1'000'000;
  size_t big_dim = 32;
  size_t batch = 1000;
  size_t runs = 3;
  uint32_t seed = 1;
  std::string only;  // one section by name, or all when empty
};

Rows gaussian(size_t n, size_t dim, std::mt19937& gen) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Rows rows(n, std::vector<float>(dim));
  for (auto& r : rows) {
    for (float& x : r) x = normal(gen);
  }
  return rows;
}

// Tight far-apart clusters with a few rows scaled up, so that under the dot
// product the long rows are nearly every row's nearest.
Rows clustered(size_t n, size_t dim, std::mt19937& gen) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Rows centres = gaussian(40, dim, gen);
  Rows rows(n);
  for (size_t i = 0; i < n; ++i) {
    rows[i] = centres[gen() % centres.size()];
    const float scale = 1.0f + 4.0f * static_cast<float>(gen() % 100 == 0);
    for (float& x : rows[i]) x = scale * (20.0f * x + 0.05f * normal(gen));
  }
  return rows;
}

std::vector<float> flatten(const Rows& rows, size_t begin, size_t end) {
  std::vector<float> out;
  for (size_t i = begin; i < end; ++i) out.insert(out.end(), rows[i].begin(), rows[i].end());
  return out;
}

struct Reach {
  size_t unnamed = 0;      // not the entry point and named by no other layer-0 list
  size_t unreachable = 0;  // no walk over layer-0 lists from the entry point gets there
};

Reach reach_of(const HnswIndex& index) {
  const size_t n = index.node_count();
  Reach r;
  if (n == 0) return r;
  std::vector<uint8_t> named(n, 0), seen(n, 0);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t t : index.neighbors(s, 0)) {
      if (t != s) named[t] = 1;
    }
  }
  std::vector<uint32_t> todo{index.entry_point()};
  seen[index.entry_point()] = 1;
  while (!todo.empty()) {
    const uint32_t s = todo.back();
    todo.pop_back();
    for (uint32_t t : index.neighbors(s, 0)) {
      if (seen[t] == 0) {
        seen[t] = 1;
        todo.push_back(t);
      }
    }
  }
  for (uint32_t s = 0; s < n; ++s) {
    if (s != index.entry_point() && named[s] == 0) ++r.unnamed;
    if (seen[s] == 0) ++r.unreachable;
  }
  return r;
}

struct WriteKind {
  std::string name;
  std::function<void(HnswIndex&)> run;
  size_t dim;
  Metric metric;
  size_t m, ef_construction;
};

void print_write_kinds(const Options& o) {
  const auto scaled = [&](size_t n) { return std::max<size_t>(n * o.scale / 100, 16); };
  std::mt19937 gen(o.seed);
  const size_t clustered_n = scaled(6000);
  const Rows clusters = clustered(clustered_n, 32, gen);
  const size_t copies_n = scaled(1000);
  const Rows one_row = gaussian(1, 64, gen);
  const Rows copies(copies_n, one_row[0]);
  const size_t update_base = scaled(3000), updates = scaled(1000);
  const Rows update_rows = clustered(update_base + updates, 32, gen);
  const size_t dup_n = scaled(9000);
  Rows dups = gaussian(dup_n / 3, 16, gen);
  for (size_t i = 0, k = dups.size(); dups.size() < dup_n; ++i) dups.push_back(dups[i % k]);
  std::shuffle(dups.begin(), dups.end(), gen);
  const size_t many_copies_n = scaled(10000);
  const Rows many_copies(many_copies_n, one_row[0]);

  const auto one_by_one = [](const Rows& rows) {
    return [&rows](HnswIndex& index) {
      for (const auto& r : rows) index.add(r);
    };
  };
  const auto in_batches = [](const Rows& rows, size_t size) {
    return [&rows, size](HnswIndex& index) {
      for (size_t b = 0; b < rows.size(); b += size) index.insert_batch(flatten(rows, b, std::min(rows.size(), b + size)));
    };
  };
  std::vector<WriteKind> kinds = {
      {"add one by one: clustered rows, dot product", one_by_one(clusters), 32, Metric::DotProduct, 16, 200},
      {"batches of 100: clustered rows, dot product", in_batches(clusters, 100), 32, Metric::DotProduct, 16, 200},
      {"one batch: clustered rows, dot product", in_batches(clusters, clusters.size()), 32, Metric::DotProduct, 16,
       200},
      {"add one by one: copies of one row, euclidean", one_by_one(copies), 64, Metric::Euclidean, 16, 200},
      {"add one by one: copies of one row, cosine", one_by_one(copies), 64, Metric::Cosine, 16, 200},
      {"updates in place: clustered rows, dot product",
       [&](HnswIndex& index) {
         index.insert_batch(flatten(update_rows, 0, update_base));
         for (size_t i = 0; i < updates; ++i) {
           index.update_vector(static_cast<uint32_t>(gen() % update_base), update_rows[update_base + i]);
         }
       },
       32, Metric::DotProduct, 16, 200},
      {"one batch: m 2, ef_construction 8, each row three times", in_batches(dups, dups.size()), 16,
       Metric::Euclidean, 2, 8},
      {"one batch: copies of one row", in_batches(many_copies, many_copies.size()), 64, Metric::Euclidean, 16,
       200},
  };
  std::printf("%-58s %8s %22s %22s\n", "write kind", "nodes", "unnamed off / on", "unreachable off / on");
  for (const WriteKind& k : kinds) {
    Reach result[2];
    size_t nodes = 0;
    for (const bool repair : {false, true}) {
      index::detail::set_reachability_repair(repair);
      HnswIndex index(k.dim, k.metric, k.m, k.ef_construction);
      k.run(index);
      result[repair ? 1 : 0] = reach_of(index);
      nodes = index.node_count();
    }
    index::detail::set_reachability_repair(true);
    std::printf("%-58s %8zu %10zu / %-10zu %10zu / %-10zu\n", k.name.c_str(), nodes, result[0].unnamed,
                result[1].unnamed, result[0].unreachable, result[1].unreachable);
  }
}

// recall@k of the layer walk that searches take, with ef at least k; the
// second figure counts queries that came back with fewer than k rows.
std::pair<double, size_t> walk_recall(const HnswIndex& index, const Rows& queries, size_t k, size_t ef) {
  double sum = 0;
  size_t short_rows = 0;
  for (const auto& q : queries) {
    uint32_t ep = index.entry_point();
    for (size_t layer = index.max_level(); layer > 0; --layer) ep = index.greedy_search_layer(q, ep, layer);
    std::vector<index::Candidate> got = index.search_layer(q, ep, std::max(ef, k), 0);
    if (got.size() > k) got.resize(k);
    if (got.size() < k) ++short_rows;
    std::vector<std::pair<float, uint32_t>> all;
    for (uint32_t s = 0; s < index.node_count(); ++s) {
      all.emplace_back(index::distance(q, index.get_vector(s), index.metric()), s);
    }
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    const float kth = all[k - 1].first;
    size_t hits = 0;
    for (const auto& c : got) hits += c.distance <= kth ? 1 : 0;
    sum += static_cast<double>(hits) / static_cast<double>(k);
  }
  return {sum / static_cast<double>(queries.size()), short_rows};
}

void print_update_recall(const Options& o) {
  // Random rows, m 8, ef_construction 40; a tenth of them rewritten in place
  // with the same or a slightly moved vector.
  const size_t n = std::max<size_t>(11'550 * o.scale / 100, 200), dim = std::max<size_t>(1000 * o.scale / 100, 8);
  std::mt19937 gen(o.seed + 1);
  Rows rows = gaussian(n, dim, gen);
  std::vector<float> first = flatten(rows, 0, n);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<uint32_t> moved;
  for (size_t i = 0; i < n / 10; ++i) {
    const auto s = static_cast<uint32_t>(gen() % n);
    moved.push_back(s);
    if (i % 2 == 1) {
      for (float& x : rows[s]) x += 0.05f * normal(gen);
    }
  }
  Rows queries = gaussian(300, dim, gen);
  std::printf("\nupdates in place: %zu x %zu random rows, m 8, ef_construction 40, %zu updated\n", n, dim,
              moved.size());
  std::printf("%-34s %12s %14s\n", "graph", "recall@10", "short of 10");
  for (const bool repair : {false, true}) {
    index::detail::set_reachability_repair(repair);
    HnswIndex fresh(dim, Metric::Euclidean, 8, 40);
    fresh.insert_batch(flatten(rows, 0, n));
    HnswIndex updated(dim, Metric::Euclidean, 8, 40);
    updated.insert_batch(first);
    for (uint32_t s : moved) updated.update_vector(s, rows[s]);
    for (const auto* g : {&fresh, &updated}) {
      const auto [recall, short_rows] = walk_recall(*g, queries, 10, 200);
      std::printf("%-34s %12.4f %14zu\n",
                  (std::string(g == &fresh ? "fresh build" : "updated in place") + (repair ? ", repair on" : ", repair off")).c_str(),
                  recall, short_rows);
    }
  }
  index::detail::set_reachability_repair(true);
}

// The layer walk that searches take: descent, then a layer-0 beam of
// max(ef, k), cut to k.
std::vector<index::Candidate> walk(const HnswIndex& index, const std::vector<float>& q, size_t k, size_t ef) {
  uint32_t ep = index.entry_point();
  for (size_t layer = index.max_level(); layer > 0; --layer) ep = index.greedy_search_layer(q, ep, layer);
  std::vector<index::Candidate> got = index.search_layer(q, ep, std::max(ef, k), 0);
  if (got.size() > k) got.resize(k);
  return got;
}

struct CopyFigures {
  size_t self_hits = 0;     // self-searches of other rows that found the row first
  size_t wide_hits = 0;     // the same with the beam wider than the copies
  size_t beyond = 0;        // rows returned with k = copies + 100
  size_t copies_first = 0;  // of those, copies among the first `copies`
  size_t all_copies = 0;    // copies returned with k = copies
};

// One case of copies: `base` rows, then `copies` rows equal to `copy`
// written as `write` says; the self-searches are those of the first
// `probes` rows, which sit in the copy's cluster when it has one.
void print_copies(const Options& o) {
  constexpr size_t kDim = 64, kClusters = 4, kPerCluster = 1000, kProbes = 200, kSelfEf = 64;
  std::mt19937 gen(o.seed + 3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Rows centres = gaussian(kClusters, kDim, gen);
  for (auto& c : centres) {
    for (float& x : c) x *= 4.0f;
  }
  // Clusters in turn, so the first rows are spread over all of them; the
  // probes are the first rows of cluster 0.
  Rows base(kClusters * kPerCluster);
  std::vector<uint32_t> probes;
  for (size_t i = 0; i < base.size(); ++i) {
    base[i] = centres[i % kClusters];
    for (float& x : base[i]) x += normal(gen);
    if (i % kClusters == 0 && probes.size() < kProbes) probes.push_back(static_cast<uint32_t>(i));
  }
  std::vector<float> apart(kDim);
  for (float& x : apart) x = 40.0f * normal(gen);

  enum class Write { OneByOne, Batch, InPlace };
  struct Case {
    size_t copies;
    bool in_cluster;
    Write write;
  };
  const size_t m = 16;
  std::vector<Case> cases;
  for (const size_t copies : {2 * m, size_t{300}, size_t{10'000}}) {
    for (const bool in_cluster : {true, false}) {
      for (const Write w : {Write::OneByOne, Write::Batch, Write::InPlace}) {
        // Writing in place turns base rows into copies: at most a quarter of them.
        if (w == Write::InPlace && copies > base.size() / 4) continue;
        cases.push_back({std::max<size_t>(copies * o.scale / 100, 2), in_cluster, w});
      }
    }
  }
  const auto figures = [&](const auto& search, size_t rows, const std::vector<uint32_t>& self, size_t copies,
                           const std::vector<float>& copy, const auto& is_copy) {
    CopyFigures f;
    for (const uint32_t s : self) {
      const std::vector<uint32_t> got = search(base[s], 1, kSelfEf);
      f.self_hits += !got.empty() && got[0] == s ? 1 : 0;
      const std::vector<uint32_t> wide = search(base[s], 1, std::max(kSelfEf, copies + 100));
      f.wide_hits += !wide.empty() && wide[0] == s ? 1 : 0;
    }
    const size_t k = std::min(copies + 100, rows);
    const std::vector<uint32_t> beyond = search(copy, k, k);
    f.beyond = beyond.size();
    for (size_t i = 0; i < std::min(copies, beyond.size()); ++i) f.copies_first += is_copy(beyond[i]) ? 1 : 0;
    for (const uint32_t s : search(copy, copies, copies)) f.all_copies += is_copy(s) ? 1 : 0;
    return f;
  };

  std::printf("\ncopies of one row among %zu x %zu rows in %zu clusters, euclidean, m %zu, ef_construction 200;\n"
              "self: of %zu rows of the copy's cluster (or of cluster 0), searched with k 1 at ef %zu, found\n"
              "first (without the copies / with them); beyond: rows a search at the copy returns with k =\n"
              "copies + 100 at ef = k, and copies among the first `copies` of them; all: copies returned\n"
              "with k = ef = copies\n",
              base.size(), kDim, kClusters, m, probes.size(), kSelfEf);
  std::printf("%-36s %15s %15s %18s %8s", "case", "self", "self wide", "beyond / first", "all");
#if LUMRA_BENCH_HNSWLIB
  std::printf(" | %-9s %9s %18s %8s", "hnswlib", "wide", "beyond / first", "all");
#endif
  std::printf("\n");
  for (const Case& c : cases) {
    const std::vector<float>& copy = c.in_cluster ? centres[0] : apart;
    const char* how = c.write == Write::OneByOne ? "one by one" : c.write == Write::Batch ? "one batch" : "in place";
    const std::string name = std::to_string(c.copies) + (c.in_cluster ? " in a cluster, " : " apart, ") + how;
    // In place, the copies replace rows of cluster 1, which no probe is.
    std::vector<uint32_t> self = probes;
    Rows rows = base;
    std::vector<uint8_t> copy_flag(base.size() + c.copies, 0);
    if (c.write == Write::InPlace) {
      for (size_t i = 0; i < c.copies; ++i) copy_flag[1 + i * kClusters] = 1;
    } else {
      for (size_t i = 0; i < c.copies; ++i) copy_flag[base.size() + i] = 1;
    }
    const auto is_copy = [&](uint32_t s) { return s < copy_flag.size() && copy_flag[s] != 0; };
    const auto ours = [](const HnswIndex& index) {
      return [&index](const std::vector<float>& q, size_t k, size_t ef) {
        std::vector<uint32_t> out;
        for (const index::Candidate& hit : walk(index, q, k, ef)) out.push_back(hit.slot);
        return out;
      };
    };
    HnswIndex without(kDim, Metric::Euclidean, m, 200);
    without.insert_batch(flatten(base, 0, base.size()));
    const CopyFigures plain = figures(ours(without), base.size(), self, 0, copy, is_copy);
    HnswIndex index(kDim, Metric::Euclidean, m, 200);
    index.insert_batch(flatten(base, 0, base.size()));
    size_t total = base.size();
    if (c.write == Write::InPlace) {
      for (size_t i = 0; i < c.copies; ++i) {
        index.update_vector(static_cast<uint32_t>(1 + i * kClusters), copy);
        rows[1 + i * kClusters] = copy;
      }
    } else {
      const Rows copies(c.copies, copy);
      rows.insert(rows.end(), copies.begin(), copies.end());
      total += c.copies;
      if (c.write == Write::OneByOne) {
        for (const auto& r : copies) index.add(r);
      } else {
        index.insert_batch(flatten(copies, 0, copies.size()));
      }
    }
    const CopyFigures f = figures(ours(index), total, self, c.copies, copy, is_copy);
    std::printf("%-36s %7zu / %-5zu %7zu / %-5zu %9zu / %-6zu %8zu", name.c_str(), plain.self_hits, f.self_hits,
                plain.wide_hits, f.wide_hits, f.beyond, f.copies_first, f.all_copies);
#if LUMRA_BENCH_HNSWLIB
    {
      // hnswlib's own parallel build, on one thread for the writes one by one;
      // it has no update in place, so that case builds the final rows.
      HnswlibPeer peer(true, kDim, total, m, 200);
      const std::vector<float> block = flatten(rows, 0, rows.size());
      peer.build(block.data(), total, c.write == Write::OneByOne ? 1 : 4);
      const auto theirs = [&peer](const std::vector<float>& q, size_t k, size_t ef) {
        peer.set_ef(std::max(ef, k));
        std::vector<uint32_t> out;
        peer.search(q.data(), k, out);
        std::reverse(out.begin(), out.end());
        return out;
      };
      const CopyFigures h = figures(theirs, total, self, c.copies, copy, is_copy);
      std::printf(" | %9zu %9zu %9zu / %-6zu %8zu", h.self_hits, h.wide_hits, h.beyond, h.copies_first,
                  h.all_copies);
    }
#endif
    std::printf("\n");
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What a crowd of copies of one row costs beside the same work elsewhere:
// 20,000 x 512 rows in 40 clusters and 20,000 copies of one cluster's centre
// in one batch; searches with k 1 at ef 10 at the copy (and a hair beside
// it), at rows of the copy's cluster and at rows of other clusters; then
// copies added one by one beside that crowd and into the same rows without
// it; last, the time per 1,000 copies added one by one as their count grows.
void print_crowd_cost(const Options& o) {
  const auto scaled = [&](size_t n) { return std::max<size_t>(n * o.scale / 100, 100); };
  constexpr size_t kDim = 512, kClusters = 40, kQueries = 100, kSearchRepeats = 5;
  const size_t base_n = scaled(20'000), crowd_n = scaled(20'000), more_n = 200;
  std::mt19937 gen(o.seed + 5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Rows centres = gaussian(kClusters, kDim, gen);
  for (auto& c : centres) {
    for (float& x : c) x *= 4.0f;
  }
  Rows base(base_n);
  for (size_t i = 0; i < base_n; ++i) {
    base[i] = centres[i % kClusters];
    for (float& x : base[i]) x += normal(gen);
  }
  const std::vector<float>& copy = centres[0];
  Rows at_copy(kQueries, copy), in_cluster, elsewhere;
  for (size_t i = 1; i < kQueries; ++i) {
    for (float& x : at_copy[i]) x += 1e-3f * normal(gen);
  }
  for (size_t i = 0; i < base_n && (in_cluster.size() < kQueries || elsewhere.size() < kQueries); ++i) {
    Rows& to = i % kClusters == 0 ? in_cluster : elsewhere;
    if (to.size() < kQueries) to.push_back(base[i]);
  }
  const auto build = [&](size_t copies) {
    HnswIndex index(kDim, Metric::Euclidean, 16, 200);
    index.insert_batch(flatten(base, 0, base.size()));
    if (copies > 0) index.insert_batch(flatten(Rows(copies, copy), 0, copies));
    return index;
  };
  // Mean microseconds per search with k 1 at ef 10, and how many queries
  // found themselves (or, at the copy, a copy) first.
  const auto searches = [&](const HnswIndex& index, const Rows& queries, bool copy_wanted) {
    size_t first = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t r = 0; r < kSearchRepeats; ++r) {
      for (const auto& q : queries) {
        const std::vector<index::Candidate> got = index.search(q, 1, 10);
        if (r > 0 || got.empty()) continue;
        const std::span<const float> row = index.get_vector(got[0].slot);
        first += std::equal(row.begin(), row.end(), copy_wanted ? copy.begin() : q.begin()) ? 1 : 0;
      }
    }
    const double us = 1e6 * seconds_since(start) / static_cast<double>(kSearchRepeats * queries.size());
    return std::make_pair(us, first);
  };
  const auto one_by_one = [&](HnswIndex& index, size_t count) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) index.add(copy);
    return seconds_since(start);
  };

  std::printf("\ncrowd of copies: %zu x %zu rows in %zu clusters and %zu copies of one cluster's centre, euclidean,\n"
              "m 16, ef_construction 200; search k 1, ef 10, mean us per search (found first of %zu)\n",
              base_n, kDim, kClusters, crowd_n, kQueries);
  HnswIndex without = build(0);
  HnswIndex crowd = build(crowd_n);
  std::printf("%-34s %22s %22s\n", "queries", "without the copies", "with them");
  for (const auto& [name, queries, copy_wanted] :
       {std::tuple<const char*, const Rows*, bool>{"at the copy (and a hair beside)", &at_copy, true},
        {"rows of the copy's cluster", &in_cluster, false},
        {"rows of other clusters", &elsewhere, false}}) {
    const auto plain = searches(without, *queries, false);
    const auto with = searches(crowd, *queries, copy_wanted);
    std::printf("%-34s %12.1f (%3zu) %15.1f (%3zu)\n", name, plain.first, plain.second, with.first, with.second);
  }
  const double beside = one_by_one(crowd, more_n);
  const double alone = one_by_one(without, more_n);
  std::printf("%zu more copies one by one: %.3f s beside the crowd, %.3f s without it\n", more_n, beside, alone);

  const size_t block = scaled(1000);
  std::printf("copies added one by one to the %zu rows: seconds per %zu with n stored\n", base_n, block);
  HnswIndex growing = build(0);
  size_t stored = 0;
  for (const size_t at : {size_t{1000}, size_t{2000}, size_t{4000}, size_t{8000}, size_t{16000}}) {
    const size_t n = std::max(scaled(at), stored);
    if (n > stored) one_by_one(growing, n - stored);
    const double s = one_by_one(growing, block);
    stored = n + block;
    std::printf("  n %6zu: %.3f s\n", n, s);
  }
}

// What moving copies out of a crowd in place costs beside moving ordinary
// rows: 20,000 x 64 rows in 40 clusters and crowds of copies of one
// cluster's centre (1,000, 40,000 and 100,000), then, per run, 300 copies and
// 300 ordinary rows rewritten in place onto rows of other clusters (the two
// kinds alternating), reported as the median microseconds per update.
void print_crowd_updates(const Options& o) {
  const auto scaled = [&](size_t n) { return std::max<size_t>(n * o.scale / 100, 100); };
  constexpr size_t kDim = 64, kClusters = 40, kMoved = 300;
  const size_t base_n = scaled(20'000);
  std::mt19937 gen(o.seed + 7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Rows centres = gaussian(kClusters, kDim, gen);
  for (auto& c : centres) {
    for (float& x : c) x *= 4.0f;
  }
  const auto near_centre = [&](size_t cluster) {
    std::vector<float> r = centres[cluster];
    for (float& x : r) x += normal(gen);
    return r;
  };
  Rows base(base_n);
  for (size_t i = 0; i < base_n; ++i) base[i] = near_centre(i % kClusters);
  std::printf("\nupdates in place beside a crowd: %zu x %zu rows in %zu clusters and copies of one cluster's\n"
              "centre, euclidean, m 16, ef_construction 200; %zu copies, then %zu ordinary rows, rewritten onto\n"
              "rows of other clusters, alternating; median us per update over %zu runs\n",
              base_n, kDim, kClusters, kMoved, kMoved, o.runs);
  std::printf("%12s %14s %14s %8s\n", "copies", "copies moved", "rows moved", "ratio");
  for (const size_t crowd : {scaled(1'000), scaled(40'000), scaled(100'000)}) {
    HnswIndex index(kDim, Metric::Euclidean, 16, 200);
    index.insert_batch(flatten(base, 0, base.size()));
    const std::vector<uint32_t> copies = index.insert_batch(flatten(Rows(crowd, centres[0]), 0, crowd));
    std::vector<double> copy_us, row_us;
    size_t next_copy = 0, next_row = 1;  // ordinary rows of cluster 1 and on, never the crowd's cluster
    for (size_t r = 0; r < o.runs; ++r) {
      const auto move = [&](bool of_copies) {
        std::vector<uint32_t> slots;
        Rows to;
        for (size_t i = 0; i < kMoved; ++i) {
          if (of_copies) {
            slots.push_back(copies[next_copy++ % copies.size()]);
          } else {
            if (next_row % kClusters == 0) ++next_row;
            slots.push_back(static_cast<uint32_t>(next_row++ % base_n));
          }
          to.push_back(near_centre(1 + gen() % (kClusters - 1)));
        }
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < kMoved; ++i) index.update_vector(slots[i], to[i]);
        return 1e6 * seconds_since(start) / kMoved;
      };
      copy_us.push_back(move(true));
      row_us.push_back(move(false));
    }
    const double c = median(copy_us), w = median(row_us);
    std::printf("%12zu %14.1f %14.1f %7.2fx\n", crowd, c, w, c / w);
  }
}

void print_repair_cost(const Options& o) {
  if (o.big == 0) return;
  std::mt19937 gen(o.seed + 2);
  std::printf("\nrepair cost: %zu x %zu random rows, m 16, ef_construction 100, euclidean\n", o.big, o.big_dim);
  const auto t0 = std::chrono::steady_clock::now();
  HnswIndex index(o.big_dim, Metric::Euclidean, 16, 100);
  {
    const size_t chunk = 100'000;
    for (size_t b = 0; b < o.big; b += chunk) {
      const Rows rows = gaussian(std::min(chunk, o.big - b), o.big_dim, gen);
      index.insert_batch(flatten(rows, 0, rows.size()));
    }
  }
  std::printf("built in %.1f s; after the build: ", seconds_since(t0));
  const Reach built = reach_of(index);
  std::printf("%zu unnamed, %zu unreachable\n", built.unnamed, built.unreachable);

  // The repair's own time is measured inside it as well, since on a shared
  // machine two batches differ by more than it costs.
  std::vector<double> repair_share;
  const auto timed_batch = [&](size_t rows_n, bool repair) {
    const Rows rows = gaussian(rows_n, o.big_dim, gen);
    const std::vector<float> block = flatten(rows, 0, rows.size());
    index::detail::set_reachability_repair(repair);
    const double repair_before = index::detail::reachability_repair_seconds();
    const auto start = std::chrono::steady_clock::now();
    index.insert_batch(block);
    const double s = seconds_since(start);
    if (repair && rows_n == o.batch) {
      repair_share.push_back((index::detail::reachability_repair_seconds() - repair_before) / s);
    }
    index::detail::set_reachability_repair(true);
    return s;
  };
  std::vector<double> on, off, r128, r129;
  for (size_t r = 0; r < o.runs; ++r) {
    // Alternating which comes first evens out a drift in the machine's load.
    const bool on_first = r % 2 == 1;
    if (on_first) on.push_back(timed_batch(o.batch, true));
    off.push_back(timed_batch(o.batch, false));
    if (!on_first) on.push_back(timed_batch(o.batch, true));
    r128.push_back(timed_batch(128, true));
    r129.push_back(timed_batch(129, true));
  }
  std::printf("%-40s %12s\n", "batch", "median ms");
  std::printf("%-40s %12.1f\n", (std::to_string(o.batch) + " rows, repair off").c_str(), 1e3 * median(off));
  std::printf("%-40s %12.1f   (%.3fx of off; the repair itself %.1f%% of the batch)\n",
              (std::to_string(o.batch) + " rows, repair on").c_str(), 1e3 * median(on), median(on) / median(off),
              100.0 * median(repair_share));
  std::printf("%-40s %12.1f\n", "128 rows, repair on", 1e3 * median(r128));
  std::printf("%-40s %12.1f   (%.3fx of 128)\n", "129 rows, repair on", 1e3 * median(r129),
              median(r129) / median(r128));
  const Reach after = reach_of(index);
  std::printf("after the timed batches: %zu unnamed, %zu unreachable\n", after.unnamed, after.unreachable);
}

}  // namespace
}  // namespace lumra::bench

int main(int argc, char** argv) {
  using namespace lumra::bench;
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) usage_error(std::string(flag) + " needs a value");
    const std::string_view value = argv[++i];
    if (flag == "--scale") {
      o.scale = parse_positive(flag, value);
    } else if (flag == "--big") {
      o.big = static_cast<size_t>(parse_u64(flag, value));
    } else if (flag == "--big-dim") {
      o.big_dim = parse_positive(flag, value);
    } else if (flag == "--batch") {
      o.batch = parse_positive(flag, value);
    } else if (flag == "--runs") {
      o.runs = parse_positive(flag, value);
    } else if (flag == "--seed") {
      o.seed = static_cast<uint32_t>(parse_positive(flag, value));
    } else if (flag == "--only") {
      o.only = value;
      if (o.only != "kinds" && o.only != "updates" && o.only != "copies" && o.only != "crowd" &&
          o.only != "crowd-updates" && o.only != "cost") {
        usage_error("--only wants kinds, updates, copies, crowd, crowd-updates or cost");
      }
    } else {
      usage_error("unknown option " + std::string(flag));
    }
  }
  // Four workers unless told otherwise: the machine is shared.
  setenv("LUMRA_NUM_THREADS", "4", 0);
  const auto runs = [&o](const char* section) { return o.only.empty() || o.only == section; };
  if (runs("kinds")) print_write_kinds(o);
  if (runs("updates")) print_update_recall(o);
  if (runs("copies")) print_copies(o);
  if (runs("crowd")) print_crowd_cost(o);
  if (runs("crowd-updates")) print_crowd_updates(o);
  if (runs("cost")) print_repair_cost(o);
  return 0;
}
