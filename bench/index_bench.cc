// Builds our HNSW index (and hnswlib's, when it was built in) over one data
// set, then prints one JSON line per engine and beam width: build time,
// recall@k against an exact scan, and single-thread query speed.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#if LUMRA_BENCH_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

using lumra::index::Metric;

struct Options {
  size_t n = 100'000;
  bool n_given = false;
  size_t dim = 128;
  bool dim_given = false;
  size_t queries = 1'000;
  size_t k = 10;
  std::vector<size_t> ef = {50, 100, 200, 400};
  size_t m = 16;
  size_t ef_construction = 200;
  Metric metric = Metric::Cosine;
  std::string metric_name = "cosine";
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
  size_t size() const { return dim == 0 ? 0 : data.size() / dim; }
  std::span<const float> row(size_t i) const { return {data.data() + i * dim, dim}; }
};

[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr,
               "index_bench: %s\n"
               "usage: index_bench [--n N] [--dim D] [--queries Q] [--k K] [--ef E1,E2,...]\n"
               "                   [--m M] [--ef-construction EF] [--metric cosine|euclidean|dot_product]\n"
               "                   [--threads T] [--clusters C] [--spread S] [--seed S]\n"
               "                   [--base FILE --query FILE]\n",
               what.c_str());
  std::exit(2);
}

uint64_t parse_u64(std::string_view flag, std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    usage_error(std::string(flag) + " wants a non-negative integer, got '" + std::string(text) + "'");
  }
  return value;
}

size_t parse_positive(std::string_view flag, std::string_view text) {
  uint64_t value = parse_u64(flag, text);
  if (value == 0 || value > std::numeric_limits<uint32_t>::max()) {
    usage_error(std::string(flag) + " wants an integer from 1 to 4294967295");
  }
  return static_cast<size_t>(value);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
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
      o.ef.clear();
      size_t start = 0;
      while (start <= value.size()) {
        size_t comma = std::min(value.find(',', start), value.size());
        o.ef.push_back(parse_positive(flag, value.substr(start, comma - start)));
        start = comma + 1;
      }
    } else if (flag == "--m") {
      o.m = parse_positive(flag, value);
      if (o.m < 2) usage_error("--m must be at least 2");
    } else if (flag == "--ef-construction") {
      o.ef_construction = parse_positive(flag, value);
    } else if (flag == "--metric") {
      if (value == "cosine") {
        o.metric = Metric::Cosine;
      } else if (value == "euclidean") {
        o.metric = Metric::Euclidean;
      } else if (value == "dot_product") {
        o.metric = Metric::DotProduct;
      } else {
        usage_error("--metric wants cosine, euclidean or dot_product");
      }
      o.metric_name = std::string(value);
    } else if (flag == "--threads") {
      o.threads = parse_positive(flag, value);
    } else if (flag == "--clusters") {
      o.clusters = parse_positive(flag, value);
    } else if (flag == "--spread") {
      std::string text(value);
      char* end = nullptr;
      o.spread = std::strtod(text.c_str(), &end);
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
  if (o.base_file.empty() != o.query_file.empty()) usage_error("--base and --query go together");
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
  std::streamoff file_size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (file_size < 0) throw std::runtime_error("cannot size " + path);
  uint64_t remaining = static_cast<uint64_t>(file_size);

  Dataset out;
  std::string record;
  size_t count = 0;
  while (remaining > 0 && count < limit) {
    char header[4];
    if (remaining < 4 || !in.read(header, 4)) throw std::runtime_error(path + ": truncated record header");
    remaining -= 4;
    auto d = static_cast<int32_t>(lumra::get_u32_le(header));
    if (d <= 0) throw std::runtime_error(path + ": record " + std::to_string(count) + " has dimension " +
                                         std::to_string(d));
    auto dim = static_cast<size_t>(d);
    if (out.dim != 0 && dim != out.dim) {
      throw std::runtime_error(path + ": record " + std::to_string(count) + " has dimension " +
                               std::to_string(dim) + ", not " + std::to_string(out.dim));
    }
    if (remaining / 4 < dim) throw std::runtime_error(path + ": truncated record " + std::to_string(count));
    if (out.dim == 0) {
      out.dim = dim;
      // Reserve only what the rest of the file can hold.
      uint64_t records = remaining / (4 * static_cast<uint64_t>(dim) + 4) + 1;
      out.data.reserve(static_cast<size_t>(std::min<uint64_t>(limit, records)) * dim);
    }
    record.resize(4 * dim);
    if (!in.read(record.data(), static_cast<std::streamsize>(record.size()))) {
      throw std::runtime_error(path + ": read failed in record " + std::to_string(count));
    }
    remaining -= 4 * dim;
    for (size_t j = 0; j < dim; ++j) out.data.push_back(lumra::get_f32_le(record.data() + 4 * j));
    ++count;
  }
  if (count == 0) throw std::runtime_error(path + ": no vectors");
  return out;
}

// Gaussian clusters: centres from N(0, 1) per component, members scattered
// around them with N(0, spread). Base and queries share the centres.
void make_clusters(const Options& o, Dataset& base, Dataset& queries) {
  std::mt19937_64 rng(o.seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, static_cast<float>(o.spread));
  std::uniform_int_distribution<size_t> pick(0, o.clusters - 1);
  std::vector<float> centres(o.clusters * o.dim);
  for (float& x : centres) x = unit(rng);
  auto fill = [&](Dataset& set, size_t count) {
    set.dim = o.dim;
    set.data.resize(count * o.dim);
    for (size_t i = 0; i < count; ++i) {
      const float* c = centres.data() + pick(rng) * o.dim;
      for (size_t j = 0; j < o.dim; ++j) set.data[i * o.dim + j] = c[j] + spread(rng);
    }
  };
  fill(base, o.n);
  fill(queries, o.queries);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The k nearest base rows of every query by exact scan, nearest first.
std::vector<std::vector<uint32_t>> ground_truth(const Dataset& base, const Dataset& queries, size_t k,
                                                Metric metric) {
  std::vector<std::vector<uint32_t>> truth(queries.size());
  lumra::index::ThreadPool::global().parallel_for(queries.size(), [&](size_t begin, size_t end) {
    std::vector<std::pair<float, uint32_t>> scored(base.size());
    for (size_t q = begin; q < end; ++q) {
      for (size_t i = 0; i < base.size(); ++i) {
        scored[i] = {lumra::index::distance(queries.row(q), base.row(i), metric), static_cast<uint32_t>(i)};
      }
      size_t take = std::min(k, scored.size());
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

struct Figures {
  const char* engine;
  size_t ef;
  double build_seconds;
  double recall_at_k;
  double search_seconds;  // all queries, one after another on this thread
};

void print_line(const Options& o, size_t n, size_t dim, size_t queries, const Figures& f) {
  double qps = f.search_seconds > 0 ? static_cast<double>(queries) / f.search_seconds : 0.0;
  double mean_us = 1e6 * f.search_seconds / static_cast<double>(queries);
  double vps = f.build_seconds > 0 ? static_cast<double>(n) / f.build_seconds : 0.0;
  std::printf(
      "{\"engine\": \"%s\", \"n\": %zu, \"dim\": %zu, \"threads\": %zu, \"ef\": %zu, \"build_seconds\": %.3f, "
      "\"vectors_per_second\": %.1f, \"recall_at_k\": %.4f, \"qps_1thread\": %.1f, \"mean_us\": %.2f}\n",
      f.engine, n, dim, o.threads, f.ef, f.build_seconds, vps, f.recall_at_k, qps, mean_us);
  std::fflush(stdout);
}

#if LUMRA_BENCH_HNSWLIB
// hnswlib has no cosine space: cosine runs as inner product over unit rows.
std::vector<float> for_hnswlib(const Dataset& set, Metric metric) {
  std::vector<float> out = set.data;
  if (metric != Metric::Cosine) return out;
  for (size_t i = 0; i < set.size(); ++i) {
    float* row = out.data() + i * set.dim;
    double norm2 = 0;
    for (size_t j = 0; j < set.dim; ++j) norm2 += static_cast<double>(row[j]) * row[j];
    if (norm2 == 0) continue;
    auto inv = static_cast<float>(1.0 / std::sqrt(norm2));
    for (size_t j = 0; j < set.dim; ++j) row[j] *= inv;
  }
  return out;
}

// hnswlib's own way of building in parallel: the first point alone (it
// becomes the entry point), then threads take the next point from a shared
// counter and call addPoint.
void hnswlib_build(hnswlib::HierarchicalNSW<float>& index, const std::vector<float>& data, size_t n, size_t dim,
                   size_t threads) {
  index.addPoint(data.data(), 0);
  std::atomic<size_t> next{1};
  std::exception_ptr error;
  std::mutex error_mu;
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (;;) {
        size_t i = next.fetch_add(1);
        if (i >= n) return;
        try {
          index.addPoint(data.data() + i * dim, i);
        } catch (...) {
          std::lock_guard lock(error_mu);
          if (!error) error = std::current_exception();
          next.store(n);
          return;
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  if (error) std::rethrow_exception(error);
}
#endif

int run(const Options& o) {
  // The pool reads its size once, on first use.
  std::string threads_text = std::to_string(o.threads);
  setenv("LUMRA_NUM_THREADS", threads_text.c_str(), 1);

  Dataset base;
  Dataset queries;
  if (!o.base_file.empty()) {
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
  if (n > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("too many base vectors");
  if (o.k > n) throw std::runtime_error("--k exceeds the number of base vectors");
  if (static_cast<uint64_t>(n) * dim < lumra::index::kExactScanThreshold) {
    std::fprintf(stderr, "note: n*dim is below %llu, so our index answers by exact scan\n",
                 static_cast<unsigned long long>(lumra::index::kExactScanThreshold));
  }

  auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<uint32_t>> truth = ground_truth(base, queries, o.k, o.metric);
  std::fprintf(stderr, "exact ground truth for %zu queries: %.1f s on %zu threads\n", queries.size(),
               seconds_since(start), lumra::index::ThreadPool::global().size());

  lumra::index::HnswIndex ours(dim, o.metric, o.m, o.ef_construction);
  start = std::chrono::steady_clock::now();
  ours.insert_batch(base.data);
  double ours_build = seconds_since(start);
  std::fprintf(stderr, "lumra: built in %.2f s\n", ours_build);

#if LUMRA_BENCH_HNSWLIB
  std::vector<float> theirs_base = for_hnswlib(base, o.metric);
  std::vector<float> theirs_queries = for_hnswlib(queries, o.metric);
  std::optional<hnswlib::L2Space> l2;
  std::optional<hnswlib::InnerProductSpace> ip;
  hnswlib::SpaceInterface<float>* space = nullptr;
  if (o.metric == Metric::Euclidean) {
    space = &l2.emplace(dim);
  } else {
    space = &ip.emplace(dim);
  }
  hnswlib::HierarchicalNSW<float> theirs(space, n, o.m, o.ef_construction);
  start = std::chrono::steady_clock::now();
  hnswlib_build(theirs, theirs_base, n, dim, o.threads);
  double theirs_build = seconds_since(start);
  std::fprintf(stderr, "hnswlib: built in %.2f s\n", theirs_build);
#else
  std::fprintf(stderr, "hnswlib: not built in (see the bench's configure messages); measuring our index alone\n");
#endif

  std::vector<std::vector<uint32_t>> found(queries.size());
  for (size_t ef : o.ef) {
    start = std::chrono::steady_clock::now();
    for (size_t q = 0; q < queries.size(); ++q) {
      std::vector<lumra::index::Candidate> hits = ours.search(queries.row(q), o.k, ef);
      found[q].clear();
      for (const lumra::index::Candidate& c : hits) found[q].push_back(c.slot);
    }
    double ours_search = seconds_since(start);
    print_line(o, n, dim, queries.size(), {"lumra", ef, ours_build, recall(found, truth), ours_search});

#if LUMRA_BENCH_HNSWLIB
    theirs.setEf(ef);
    start = std::chrono::steady_clock::now();
    for (size_t q = 0; q < queries.size(); ++q) {
      auto heap = theirs.searchKnn(theirs_queries.data() + q * dim, o.k);
      found[q].clear();
      while (!heap.empty()) {
        found[q].push_back(static_cast<uint32_t>(heap.top().second));
        heap.pop();
      }
    }
    double theirs_search = seconds_since(start);
    print_line(o, n, dim, queries.size(), {"hnswlib", ef, theirs_build, recall(found, truth), theirs_search});
#endif
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "index_bench: %s\n", e.what());
    return 1;
  }
}
