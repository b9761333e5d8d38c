// Measures the collection engine beside the index it sits on, on one synthetic
// data set: add_batch against the index's own insert_batch (and the log's part
// of the difference), add one by one per write (and the log's part),
// search_many at several pool sizes, counts and filtered searches with a
// 1%-selective equality filter beside unfiltered ones, recall
// and latency of filtered searches from 0.1% to 100% selective, the cost of a
// filter matching one entry or a tenth, and compaction against rebuilding the
// same entries. Prints one JSON line per figure; every timing is repeated and
// reported as its range or its median.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/database.h"
#include "core/engine/wal_writer.h"
#include "core/index/hnsw_index.h"
#include "bench/bench_util.h"

namespace lumra::bench {

// Declared [[noreturn]] in bench_util.h, whose parse helpers call it on bad input and rely on it
// not returning: it prints the complaint and the flag summary to stderr, then exits with status 2
// before any section has run.
[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr,
               "engine_bench: %s\n"
               "usage: engine_bench [--n N] [--dim D] [--queries Q] [--k K] [--build-threads T]\n"
               "                    [--search-threads T1,T2,...] [--repeat R] [--m M]\n"
               "                    [--ef-construction EF] [--seed S] [--dir DIR]\n"
               "                    [--only add_batch,add_one,search_many,filters,filtered_recall,filter_cost,in_cost,\n"
               "                     compact]\n",
               what.c_str());
  std::exit(2);
}

}  // namespace lumra::bench

namespace {

using namespace lumra::bench;

using lumra::engine::BatchItems;
using lumra::engine::Database;
using lumra::engine::Filter;
using lumra::engine::JsonValue;
using lumra::engine::Metric;

// Defaults for a run; parse_options overwrites each one whose flag is given. search_threads lists
// the pool sizes search_many is timed at, one child process per size.
struct Options {
  size_t n = 100'000;
  size_t dim = 128;
  size_t queries = 1'000;
  size_t k = 10;
  size_t build_threads = 8;
  std::vector<size_t> search_threads = {1, 2, 4, 8};
  // How often each timing is taken; every figure is printed as the lo/hi range or the median of
  // these repeats.
  size_t repeat = 3;
  size_t m = 16;
  size_t ef_construction = 200;
  uint64_t seed = 42;
  std::string dir = "/tmp";
  std::vector<std::string> only;  // empty: every section

  // With no --only every section runs; otherwise only names listed exactly. For example, --only
  // filters,compact skips add_batch, so main builds the collection untimed instead.
  bool runs(std::string_view section) const {
    return only.empty() || std::find(only.begin(), only.end(), section) != only.end();
  }
};


// Flags come in pairs, flag then value; a flag given twice keeps its last value.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Checked before reading argv[++i], so a trailing flag with no value never reads past argv.
    if (i + 1 >= argc) usage_error("missing value after " + std::string(flag));
    std::string_view value = argv[++i];
    if (flag == "--n") {
      o.n = parse_positive(flag, value);
    } else if (flag == "--dim") {
      o.dim = parse_positive(flag, value);
    } else if (flag == "--queries") {
      o.queries = parse_positive(flag, value);
    } else if (flag == "--k") {
      o.k = parse_positive(flag, value);
    } else if (flag == "--build-threads") {
      o.build_threads = parse_positive(flag, value);
    } else if (flag == "--search-threads") {
      o.search_threads = parse_list(flag, value);
    } else if (flag == "--repeat") {
      o.repeat = parse_positive(flag, value);
    } else if (flag == "--m") {
      o.m = parse_positive(flag, value);
      // Only checked when --m is given; the default of 16 passes.
      if (o.m < 2) usage_error("--m must be at least 2");
    } else if (flag == "--ef-construction") {
      o.ef_construction = parse_positive(flag, value);
    } else if (flag == "--seed") {
      // strtoull reads the leading digits of the text and gives 0 when there are none.
      o.seed = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (flag == "--dir") {
      o.dir = std::string(value);
    } else if (flag == "--only") {
      // Splits like parse_list: start <= size keeps the piece after the last comma, so "add_one,"
      // gives "add_one" and an empty name, which matches no section.
      for (size_t start = 0; start <= value.size();) {
        const size_t comma = std::min(value.find(',', start), value.size());
        o.only.emplace_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      usage_error("unknown option " + std::string(flag));
    }
  }
  return o;
}

// Wall seconds of one call of fn on the steady clock, which system clock changes do not move.
template <class Fn>
double timed(Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return seconds_since(start);
}

// Wall and CPU seconds of fn.
template <class Fn>
std::pair<double, double> timed_wall_cpu(Fn&& fn) {
  // Process CPU counts every thread, so with a busy pool of 8 workers CPU seconds can be up to
  // about 8 times the wall seconds.
  const double cpu = process_cpu_seconds();
  const double wall = timed(fn);
  return {wall, process_cpu_seconds() - cpu};
}

// lo starts at 1e300 and hi at 0 so the first add sets both; meant for positive timings.
struct Range {
  double lo = 1e300, hi = 0;
  void add(double x) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
};

// Rows drawn around random centres, queries from the same distribution.
std::vector<float> clustered_rows(size_t n, size_t dim, std::mt19937_64& rng) {
  // Every call draws its own 100 centres from rng, so main's second call, for the queries, places
  // them around centres other than the rows'.
  constexpr size_t kClusters = 100;
  std::normal_distribution<float> gauss;
  std::vector<float> centres(kClusters * dim);
  for (float& x : centres) x = gauss(rng);
  std::vector<float> rows(n * dim);
  for (size_t i = 0; i < n; ++i) {
    // Each row takes a centre chosen by rng() % 100, then noise of standard deviation 0.35 on each
    // coordinate.
    const float* c = centres.data() + (rng() % kClusters) * dim;
    for (size_t j = 0; j < dim; ++j) rows[i * dim + j] = c[j] + 0.35f * gauss(rng);
  }
  return rows;
}

// A fresh directory under base, removed on destruction.
class ScratchDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in tmpl's buffer and creates that directory; on failure
  // the bench exits with status 1, so path_ always names a directory that was made.
  explicit ScratchDir(const std::string& base) {
    std::string tmpl = base + "/lumra_engine_bench_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = tmpl;
  }
  // The error_code overload keeps a failed removal from throwing in a destructor. In main, db is
  // declared after scratch and so is destroyed before this runs.
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// rows and queries are flat blocks of dim floats per entry; ids[i] and metadata[i] belong to row
// i.
struct Data {
  size_t dim;
  std::vector<float> rows;
  std::vector<std::string> ids;
  // {"all": true, "cat": i % 100, "half": i % 2, "rank": i, "tag": "t" + i % 7,
  //  "tenth": i % 10, "thousandth": i % 1000}
  std::vector<std::optional<JsonValue>> metadata;
  std::vector<float> queries;

  size_t size() const { return ids.size(); }
  // Items for the entries listed in `which`, whose rows lie end to end in block.
  BatchItems items(const std::vector<float>& block, const std::vector<size_t>& which) const {
    // vectors.floats takes the whole block while ids, metadata and one length of dim per entry
    // follow `which`, so block must hold exactly the rows of `which` in that order, as
    // bench_compact's live_rows does for live.
    BatchItems b;
    b.vectors.floats = block;
    for (size_t i : which) {
      b.ids.push_back(ids[i]);
      b.metadata.push_back(metadata[i]);
      b.vectors.lengths.push_back(dim);
    }
    return b;
  }
};

// Opens a cosine collection at dir with the run's m and ef_construction; any error exits with
// status 1, so callers always get a database.
std::shared_ptr<Database> create(const std::string& dir, const Options& o) {
  auto db = Database::open_or_create(dir, o.dim, Metric::Cosine, {o.m, o.ef_construction, false});
  if (!db.ok()) {
    std::fprintf(stderr, "engine_bench: %s\n", db.error().message().c_str());
    std::exit(1);
  }
  return std::move(db).value();
}

// Turns a failed Result into exit status 1 naming the step, so the timed loops need no error
// paths.
void check(const lumra::engine::Result<void>& r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "engine_bench: %s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

// 0 to n-1: with Data::items, selects every entry.
std::vector<size_t> all_rows(size_t n) {
  std::vector<size_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// add_batch against insert_batch on the same rows, and the log's part: the
// records built and appended on their own.
std::shared_ptr<Database> bench_add_batch(const Data& data, const Options& o, const ScratchDir& scratch) {
  // Each repeat times a bare HnswIndex insert_batch, the database's add_batch into a fresh
  // directory, and the log's share alone: building one WalRecord per entry and a single append_all
  // to a separate file.
  Range index_s, engine_s, log_s, index_cpu, engine_cpu;
  std::shared_ptr<Database> kept;
  const std::vector<size_t> every = all_rows(data.size());
  for (size_t r = 0; r < o.repeat; ++r) {
    {
      // Scoped so the bare index is freed before the engine's run of the same repeat.
      lumra::index::HnswIndex index(o.dim, Metric::Cosine, o.m, o.ef_construction);
      auto [wall, cpu] = timed_wall_cpu([&] { index.insert_batch(data.rows); });
      index_s.add(wall);
      index_cpu.add(cpu);
    }
    const std::string dir = scratch.path() + "/add" + std::to_string(r);
    auto db = create(dir, o);
    // Built outside the timed lambda, so copying rows and metadata into the batch is not counted;
    // the lambda moves it in.
    BatchItems items = data.items(data.rows, every);
    auto [wall, cpu] = timed_wall_cpu([&] { check(db->add_batch(std::move(items)), "add_batch"); });
    engine_s.add(wall);
    engine_cpu.add(cpu);
    log_s.add(timed([&] {
      std::vector<lumra::engine::WalRecord> records;
      records.reserve(data.size());
      for (size_t i = 0; i < data.size(); ++i) {
        const float* row = data.rows.data() + i * o.dim;
        records.emplace_back(
            lumra::engine::WalRecord::Insert{data.ids[i], std::vector<float>(row, row + o.dim), data.metadata[i]});
      }
      lumra::engine::WalWriter wal(scratch.path() + "/log" + std::to_string(r));
      check(wal.append_all(records), "append_all");
    }));
    // The last repeat's collection is returned for the search sections, saving another build;
    // earlier ones are dropped and their directories removed.
    if (r + 1 == o.repeat) {
      kept = std::move(db);
    } else {
      db.reset();
      std::filesystem::remove_all(dir);
    }
    std::filesystem::remove(scratch.path() + "/log" + std::to_string(r));
  }
  // Per-second pairs run slowest to fastest (n / hi, then n / lo). overhead_pct_best compares the
  // best times: index 10 s and engine 11 s give 10.0.
  std::printf(
      "{\"bench\":\"add_batch\",\"n\":%zu,\"dim\":%zu,\"threads\":%zu,\"index_insert_batch_s\":[%.3f,%.3f],"
      "\"engine_add_batch_s\":[%.3f,%.3f],\"engine_vectors_per_s\":[%.0f,%.0f],\"index_vectors_per_s\":[%.0f,%.0f],"
      "\"overhead_pct_best\":%.1f,\"index_cpu_s\":[%.3f,%.3f],\"engine_cpu_s\":[%.3f,%.3f],\"cpu_overhead_pct_best\":%.1f,"
      "\"log_records_and_append_s\":[%.3f,%.3f]}\n",
      data.size(), o.dim, o.build_threads, index_s.lo, index_s.hi, engine_s.lo, engine_s.hi, data.size() / engine_s.hi,
      data.size() / engine_s.lo, data.size() / index_s.hi, data.size() / index_s.lo,
      100.0 * (engine_s.lo - index_s.lo) / index_s.lo, index_cpu.lo, index_cpu.hi, engine_cpu.lo, engine_cpu.hi,
      100.0 * (engine_cpu.lo - index_cpu.lo) / index_cpu.lo, log_s.lo, log_s.hi);
  std::fflush(stdout);
  return kept;
}

// add one by one on the first rows (at most 20,000): per write, the engine's
// add (checks, the log's append, the index) and the log's part alone, the
// same records appended one by one through a WalWriter.
void bench_add_one(const Data& data, const Options& o, const ScratchDir& scratch) {
  // At most 20,000 single adds, so the section stays short for large n.
  const size_t n = std::min<size_t>(data.size(), 20'000);
  Range add_us, append_us;
  for (size_t r = 0; r < o.repeat; ++r) {
    const std::string dir = scratch.path() + "/one" + std::to_string(r);
    auto db = create(dir, o);
    // Microseconds per add: 1e6 / n times total seconds; 20,000 adds in 2 s give 100.
    add_us.add(1e6 / static_cast<double>(n) * timed([&] {
      for (size_t i = 0; i < n; ++i) {
        check(db->add(data.ids[i], {data.rows.data() + i * o.dim, o.dim}, data.metadata[i]), "add");
      }
    }));
    // Drops the database before its directory is removed.
    db.reset();
    std::filesystem::remove_all(dir);
    const std::string log = scratch.path() + "/one_log" + std::to_string(r);
    {
      // Scoped so the writer is destroyed before its file is removed below.
      lumra::engine::WalWriter wal(log);
      append_us.add(1e6 / static_cast<double>(n) * timed([&] {
        for (size_t i = 0; i < n; ++i) {
          const float* row = data.rows.data() + i * o.dim;
          check(wal.append(lumra::engine::WalRecord::Insert{data.ids[i], std::vector<float>(row, row + o.dim),
                                                             data.metadata[i]}),
                "append");
        }
      }));
    }
    std::filesystem::remove(log);
  }
  std::printf("{\"bench\":\"add_one\",\"n\":%zu,\"dim\":%zu,\"engine_add_us\":[%.2f,%.2f],"
              "\"log_append_us\":[%.3f,%.3f]}\n",
              n, o.dim, add_us.lo, add_us.hi, append_us.lo, append_us.hi);
  std::fflush(stdout);
}

// search_many at each pool size, each in a child process whose pool is made
// afresh with LUMRA_NUM_THREADS workers.
void bench_search_many(const Database& db, const Data& data, const Options& o) {
  // The queries as one flat block with o.queries lengths of dim each.
  lumra::engine::Rows queries{data.queries, std::vector<size_t>(o.queries, o.dim)};
  double one_thread_qps = 0;
  for (size_t threads : o.search_threads) {
    int fds[2];
    if (::pipe(fds) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    // Flushed before fork so no pending output is copied into the child's buffer.
    std::fflush(stdout);
    // The child works on its own copy of the process, database included; its LUMRA_NUM_THREADS
    // setting leaves the parent's environment and pool unchanged.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      ::setenv("LUMRA_NUM_THREADS", std::to_string(threads).c_str(), 1);
      Range qps, cpu_us;
      (void)db.search_many(queries, o.k, std::nullopt, nullptr, std::nullopt);  // warms the pool
      for (size_t r = 0; r < o.repeat; ++r) {
        auto [wall, cpu] = timed_wall_cpu([&] { (void)db.search_many(queries, o.k, std::nullopt, nullptr, std::nullopt); });
        qps.add(static_cast<double>(o.queries) / wall);
        cpu_us.add(1e6 * cpu / static_cast<double>(o.queries));
      }
      // The four figures go through the pipe as raw doubles; both ends are the same binary, so the
      // layout matches.
      double out[4] = {qps.lo, qps.hi, cpu_us.lo, cpu_us.hi};
      // The child ends with _exit, which skips destructors and atexit handlers, so its copy of
      // ScratchDir never removes the parent's directory.
      ssize_t written = ::write(fds[1], out, sizeof out);
      ::_exit(written == sizeof out ? 0 : 1);
    }
    ::close(fds[1]);
    double got[4] = {0, 0, 0, 0};
    // One read of 32 bytes; a short read, or a child that did not exit with status 0, ends the
    // bench.
    ssize_t read_bytes = ::read(fds[0], got, sizeof got);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (read_bytes != sizeof got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "engine_bench: search_many child for %zu threads failed\n", threads);
      std::exit(1);
    }
    // got[1] is the best qps. Speedup is printed only for pool sizes after a 1 in the list; the
    // default list starts with 1.
    if (threads == 1) one_thread_qps = got[1];
    std::printf(
        "{\"bench\":\"search_many\",\"pool_threads\":%zu,\"queries\":%zu,\"k\":%zu,\"qps\":[%.0f,%.0f],"
        "\"cpu_us_per_query\":[%.1f,%.1f]",
        threads, o.queries, o.k, got[0], got[1], got[2], got[3]);
    if (one_thread_qps > 0) std::printf(",\"speedup_best\":%.2f", got[1] / one_thread_qps);
    std::printf("}\n");
  }
  std::fflush(stdout);
}

// Counts and single searches with a 1%-selective equality filter beside
// unfiltered ones and beside a range filter the metadata index cannot answer.
void bench_filters(const Database& db, const Data& data, const Options& o) {
  // cat is i % 100, so this matches 1% of entries, 1,000 of 100,000.
  const Filter one_percent = Filter::eq("cat", JsonValue::unsigned_number(7));
  const Filter range = Filter::all({Filter::gte("cat", 7), Filter::lte("cat", 7)});  // same entries, no candidate set
  struct Case {
    const char* name;
    const Filter* filter;
  };
  const Case cases[] = {{"none", nullptr}, {"eq_1pct", &one_percent}, {"range_1pct_full_scan", &range}};
  // At most 200 queries per repeat.
  const size_t nq = std::min<size_t>(o.queries, 200);
  for (const Case& c : cases) {
    Range count_us, qps;
    uint64_t counted = 0;
    size_t rows = 0;
    for (size_t r = 0; r < o.repeat; ++r) {
      // count is called 20 times per repeat and the time divided by 20; counted keeps the last
      // answer for printing.
      const size_t calls = 20;
      count_us.add(1e6 * timed([&] {
                     for (size_t i = 0; i < calls; ++i) counted = db.count(c.filter);
                   }) / calls);
      // Reset each repeat, so mean_rows covers one pass of nq searches.
      rows = 0;
      qps.add(nq / timed([&] {
                for (size_t q = 0; q < nq; ++q) {
                  std::span<const float> query(data.queries.data() + q * o.dim, o.dim);
                  rows += db.search(query, o.k, std::nullopt, c.filter, std::nullopt)->size();
                }
              }));
    }
    std::printf(
        "{\"bench\":\"filter\",\"filter\":\"%s\",\"count\":%llu,\"count_us\":[%.1f,%.1f],\"search_qps\":[%.0f,%.0f],"
        "\"mean_rows\":%.2f}\n",
        c.name, static_cast<unsigned long long>(counted), count_us.lo, count_us.hi, qps.lo, qps.hi,
        static_cast<double>(rows) / nq);
  }
  std::fflush(stdout);
}

// Filtered single searches at selectivities 0.1% to 100%, through equality
// filters (answered by the metadata index) and range filters on "rank" (tested
// on every slot), beside the unfiltered search: rows per query, recall@k
// against the exact nearest admitted entries, and microseconds per query
// (the median of the repeats). Queries are stored rows moved a little.
void bench_filtered_recall(const Database& db, const Data& data, const Options& o, std::mt19937_64& rng) {
  const size_t nq = std::min<size_t>(o.queries, 200);
  const size_t n = data.size();
  std::normal_distribution<float> gauss;
  std::vector<float> queries(nq * o.dim);
  for (size_t q = 0; q < nq; ++q) {
    // Each query is a randomly chosen stored row plus noise of 0.1, so close admitted rows exist.
    const float* row = data.rows.data() + (rng() % n) * o.dim;
    for (size_t j = 0; j < o.dim; ++j) queries[q * o.dim + j] = row[j] + 0.1f * gauss(rng);
  }
  // Every query's distance to every row, once.
  std::vector<float> dist(nq * n);
  // Computed once and shared by every case: nq × n floats, so 200 queries over 100,000 rows hold
  // 20 million.
  for (size_t q = 0; q < nq; ++q) {
    const std::span<const float> query(queries.data() + q * o.dim, o.dim);
    for (size_t i = 0; i < n; ++i) {
      dist[q * n + i] =
          lumra::index::distance(query, std::span<const float>(data.rows.data() + i * o.dim, o.dim), Metric::Cosine);
    }
  }
  // Filter::lt on rank admits ranks below n × share: n = 100,000 and share 0.01 admit ranks 0 to
  // 999, 1%.
  const auto rank_below = [&](double share) { return static_cast<double>(n) * share; };
  struct Case {
    const char* name;
    double share;
    std::optional<Filter> filter;
  };
  std::vector<Case> cases;
  cases.push_back({"none", 1.0, std::nullopt});
  cases.push_back({"eq_0.1pct", 0.001, Filter::eq("thousandth", JsonValue::unsigned_number(7))});
  cases.push_back({"eq_1pct", 0.01, Filter::eq("cat", JsonValue::unsigned_number(7))});
  cases.push_back({"eq_10pct", 0.1, Filter::eq("tenth", JsonValue::unsigned_number(7))});
  cases.push_back({"eq_50pct", 0.5, Filter::eq("half", JsonValue::unsigned_number(1))});
  // "all" is true for every entry, so this equality case admits 100% through the same path as the
  // others.
  cases.push_back({"eq_100pct", 1.0, Filter::eq("all", JsonValue::boolean(true))});
  const std::pair<const char*, double> ranges[] = {
      {"range_0.1pct", 0.001}, {"range_1pct", 0.01}, {"range_10pct", 0.1}, {"range_50pct", 0.5}, {"range_100pct", 1.0}};
  for (const auto& [name, share] : ranges) cases.push_back({name, share, Filter::lt("rank", rank_below(share))});
  double unfiltered_us = 0;
  for (const Case& c : cases) {
    // "none" carries no filter and searches with nullptr.
    const Filter* filter = c.filter ? &*c.filter : nullptr;
    std::vector<double> us;
    double rows = 0, recall = 0;
    for (size_t r = 0; r < o.repeat; ++r) {
      std::vector<std::vector<lumra::engine::SearchHit>> answers(nq);
      us.push_back(1e6 *
                   timed([&] {
                     for (size_t q = 0; q < nq; ++q) {
                       std::span<const float> query(queries.data() + q * o.dim, o.dim);
                       answers[q] = std::move(db.search(query, o.k, std::nullopt, filter, std::nullopt)).value();
                     }
                   }) /
                   static_cast<double>(nq));
      // Rows and recall come from the first repeat's answers only; later repeats add timings.
      if (r > 0) continue;
      for (size_t q = 0; q < nq; ++q) {
        // The truth applies filter->matches to the stored metadata directly, so it does not depend
        // on how the database answers.
        std::vector<std::pair<float, size_t>> admitted;
        for (size_t i = 0; i < n; ++i) {
          if (filter == nullptr || filter->matches(data.metadata[i])) admitted.push_back({dist[q * n + i], i});
        }
        const size_t want = std::min(o.k, admitted.size());
        std::partial_sort(admitted.begin(), admitted.begin() + static_cast<std::ptrdiff_t>(want), admitted.end());
        rows += static_cast<double>(answers[q].size());
        // When nothing is admitted, an empty answer counts as full recall.
        if (want == 0) {
          recall += 1;
          continue;
        }
        size_t hits = 0;
        for (size_t t = 0; t < want; ++t) {
          const std::string& id = data.ids[admitted[t].second];
          // Hits are matched by id, since the database returns ids rather than row numbers.
          for (const auto& h : answers[q]) hits += h.id == id ? 1 : 0;
        }
        recall += static_cast<double>(hits) / static_cast<double>(want);
      }
    }
    std::sort(us.begin(), us.end());
    // The middle of the sorted timings: with 3 repeats, the second.
    const double median_us = us[us.size() / 2];
    // "none" is the first case, so every later ratio divides by its median.
    if (filter == nullptr) unfiltered_us = median_us;
    std::printf(
        "{\"bench\":\"filtered_search\",\"filter\":\"%s\",\"share\":%.3f,\"n\":%zu,\"k\":%zu,\"queries\":%zu,"
        "\"mean_rows\":%.2f,\"recall\":%.4f,\"us_per_query\":%.1f,\"vs_unfiltered\":%.2f}\n",
        c.name, c.share, n, o.k, nq, rows / static_cast<double>(nq), recall / static_cast<double>(nq), median_us,
        unfiltered_us > 0 ? median_us / unfiltered_us : 0.0);
  }
  std::fflush(stdout);
}

// What a filtered search costs as the graph grows when the filter matches one
// entry, or a tenth of them, beside the unfiltered search: microseconds per
// single search (the median of the repeats) and rows per query.
void bench_filter_cost(const Database& db, const Data& data, const Options& o) {
  // rank equals i, so rank n / 2 matches exactly one entry, 50,000 when n is 100,000.
  const Filter one_row = Filter::eq("rank", JsonValue::unsigned_number(data.size() / 2));
  const Filter tenth = Filter::eq("tenth", JsonValue::unsigned_number(7));
  struct Case {
    const char* name;
    const Filter* filter;
  };
  const size_t nq = std::min<size_t>(o.queries, 200);
  for (const Case& c : {Case{"none", nullptr}, Case{"eq_one_row", &one_row}, Case{"eq_10pct", &tenth}}) {
    std::vector<double> us;
    size_t rows = 0;
    for (size_t r = 0; r < o.repeat; ++r) {
      // Reset each repeat, so mean_rows covers the last pass only.
      rows = 0;
      us.push_back(1e6 *
                   timed([&] {
                     for (size_t q = 0; q < nq; ++q) {
                       std::span<const float> query(data.queries.data() + q * o.dim, o.dim);
                       rows += db.search(query, o.k, std::nullopt, c.filter, std::nullopt)->size();
                     }
                   }) /
                   static_cast<double>(nq));
    }
    std::sort(us.begin(), us.end());
    std::printf("{\"bench\":\"filter_cost\",\"filter\":\"%s\",\"n\":%zu,\"dim\":%zu,\"k\":%zu,\"queries\":%zu,"
                "\"mean_rows\":%.2f,\"us_per_query\":%.1f}\n",
                c.name, data.size(), o.dim, o.k, nq, static_cast<double>(rows) / static_cast<double>(nq),
                us[us.size() / 2]);
  }
  std::fflush(stdout);
}

// One $in filter tested against stored metadata, with a list of 2,000 values
// and one of 200,000: matching must cost about the same for any length.
void bench_in_cost(const Options& o) {
  constexpr size_t kStored = 2000;
  std::vector<JsonValue> stored;
  stored.reserve(kStored);
  for (size_t k = 0; k < kStored; ++k) {
    JsonValue::Object fields;
    // Stored values k × 7919 % 200000 spread over 0 to 199,999.
    fields.emplace_back("x", JsonValue::unsigned_number(k * 7919 % 200000));
    stored.push_back(JsonValue::object(std::move(fields)));
  }
  for (const size_t values : {size_t{2000}, size_t{200000}}) {
    std::vector<JsonValue> list;
    list.reserve(values);
    // Even values from 0: 2,000 of them reach 3,998; 200,000 reach 399,998, covering every even
    // stored value.
    for (size_t k = 0; k < values; ++k) list.push_back(JsonValue::unsigned_number(k * 2));
    const Filter in = Filter::in("x", std::move(list));
    std::vector<double> ns;
    size_t hits = 0;
    // At least three repeats, so the median is taken over at least three timings.
    for (size_t r = 0; r < std::max<size_t>(o.repeat, 3); ++r) {
      hits = 0;
      // Nanoseconds per match: 1e9 × seconds / 2,000 stored objects.
      ns.push_back(1e9 * timed([&] {
                     for (const JsonValue& md : stored) hits += in.matches(md) ? 1 : 0;
                   }) /
                   static_cast<double>(kStored));
    }
    std::sort(ns.begin(), ns.end());
    std::printf("{\"bench\":\"in_cost\",\"values\":%zu,\"stored\":%zu,\"hits\":%zu,\"ns_per_match\":%.1f}\n",
                values, kStored, hits, ns[ns.size() / 2]);
  }
  std::fflush(stdout);
}

// compact of the collection with 30% deleted, against add_batch of the live 70%
// into a new collection.
void bench_compact(const Data& data, const Options& o, const ScratchDir& scratch) {
  std::vector<size_t> live;
  std::vector<std::string> doomed;
  for (size_t i = 0; i < data.size(); ++i) {
    // i % 10 < 3 deletes 30%: ids 0, 1, 2, 10, 11, 12 and so on.
    if (i % 10 < 3) {
      doomed.push_back(data.ids[i]);
    } else {
      live.push_back(i);
    }
  }
  std::vector<float> live_rows;
  live_rows.reserve(live.size() * o.dim);
  // Live rows are packed in the order of live, as Data::items needs.
  for (size_t i : live) live_rows.insert(live_rows.end(), data.rows.begin() + i * o.dim, data.rows.begin() + (i + 1) * o.dim);
  const std::vector<size_t> every = all_rows(data.size());

  Range compact_s, rebuild_s;
  for (size_t r = 0; r < o.repeat; ++r) {
    {
      // Building and deleting fall outside the timing; only compact is timed, and the scope drops
      // the database before its directory is removed.
      auto db = create(scratch.path() + "/compact" + std::to_string(r), o);
      check(db->add_batch(data.items(data.rows, every)), "add_batch");
      // A failed delete_many exits with status 1.
      if (!db->delete_many(doomed).ok()) std::exit(1);
      compact_s.add(timed([&] { check(db->compact(), "compact"); }));
    }
    std::filesystem::remove_all(scratch.path() + "/compact" + std::to_string(r));
    {
      auto db = create(scratch.path() + "/rebuild" + std::to_string(r), o);
      // The batch is built before timing, so the rebuild times only add_batch of the live 70%.
      BatchItems items = data.items(live_rows, live);
      rebuild_s.add(timed([&] { check(db->add_batch(std::move(items)), "add_batch"); }));
    }
    std::filesystem::remove_all(scratch.path() + "/rebuild" + std::to_string(r));
  }
  std::printf("{\"bench\":\"compact\",\"n\":%zu,\"deleted\":%zu,\"compact_s\":[%.3f,%.3f],\"add_batch_live_s\":[%.3f,%.3f]}\n",
              data.size(), doomed.size(), compact_s.lo, compact_s.hi, rebuild_s.lo, rebuild_s.hi);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  // The pool is made on first use; the build runs on build_threads workers.
  ::setenv("LUMRA_NUM_THREADS", std::to_string(o.build_threads).c_str(), 1);

  // One rng feeds rows, queries and then bench_filtered_recall's queries; no other section draws
  // from it, so those queries do not change with --only.
  std::mt19937_64 rng(o.seed);
  Data data;
  data.dim = o.dim;
  data.rows = clustered_rows(o.n, o.dim, rng);
  data.queries = clustered_rows(o.queries, o.dim, rng);
  for (size_t i = 0; i < o.n; ++i) {
    data.ids.push_back("id" + std::to_string(i));
    // tag is "t" followed by i % 7.
    std::string tag(1, 't');
    tag += std::to_string(i % 7);
    data.metadata.push_back(JsonValue::object({{"all", JsonValue::boolean(true)},
                                               {"cat", JsonValue::unsigned_number(i % 100)},
                                               {"half", JsonValue::unsigned_number(i % 2)},
                                               {"rank", JsonValue::unsigned_number(i)},
                                               {"tag", JsonValue::string(std::move(tag))},
                                               {"tenth", JsonValue::unsigned_number(i % 10)},
                                               {"thousandth", JsonValue::unsigned_number(i % 1000)}}));
  }

  ScratchDir scratch(o.dir);
  std::shared_ptr<Database> db;
  // When add_batch runs, its last collection is searched; otherwise the same collection is built
  // here untimed.
  if (o.runs("add_batch")) {
    db = bench_add_batch(data, o, scratch);
  } else {
    db = create(scratch.path() + "/db", o);
    check(db->add_batch(data.items(data.rows, all_rows(data.size()))), "add_batch");
  }
  if (o.runs("add_one")) bench_add_one(data, o, scratch);
  if (o.runs("search_many")) bench_search_many(*db, data, o);
  if (o.runs("filters")) bench_filters(*db, data, o);
  if (o.runs("filtered_recall")) bench_filtered_recall(*db, data, o, rng);
  if (o.runs("filter_cost")) bench_filter_cost(*db, data, o);
  if (o.runs("in_cost")) bench_in_cost(o);
  // The shared collection is dropped before bench_compact builds collections of its own.
  db.reset();
  if (o.runs("compact")) bench_compact(data, o, scratch);
  return 0;
}
