// Measures a collection's files: the time to open a saved collection until it
// is searchable, without metadata and with four small fields per entry (the
// two opened in turns, the median of --runs each), the time of a save beside a
// plain sequential write of the same bytes, and the reopen of a never-saved
// collection whose log holds only inserts, replayed one by one and in batches.
// Prints one JSON line per figure.
//
// The saved collection is generated directly (random levels and full
// neighbour lists of random slots, random rows) rather than built, so a
// million vectors take seconds to set up; the graph file has the size and the
// structure of a built one.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/database.h"
#include "core/engine/graph_file.h"
#include "core/engine/wal_writer.h"
#include "core/index/hnsw_index.h"
#include "core/util/file_io.h"
#include "bench/bench_util.h"

namespace {

using lumra::BufferedWriter;
using lumra::File;
using lumra::write_file_synced;
using namespace lumra::engine;
using Clock = std::chrono::steady_clock;
using lumra::bench::process_cpu_seconds;

// main reads flags into Options, picks a root directory (a fresh mkdtemp directory unless --dir is
// given, and removed at the end only in that case), then runs bench_open_and_save and bench_replay
// in that order under the same root. The open and save figures come from two directories written
// by generate_collection that differ only in their metadata; the metadata one is deleted before
// the save is timed against plain_write_seconds. bench_replay writes a log directly through
// WalWriter and reopens the same directory twice, switching replay batching between the opens and
// leaving it on afterwards. Every failure goes through die, which exits with status 1.
struct Options {
  // Defaults hold unless a flag overrides them; --quick sets n 2000, dim 16, replay_n 500 and runs
  // 1, but leaves m and dir alone.
  size_t n = 1'000'000;
  size_t dim = 128;
  size_t m = 16;
  size_t replay_n = 100'000;
  size_t runs = 3;
  // Empty means a temporary root is created and removed once both benchmarks finish.
  std::string dir;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "open_save_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result, or prints the label with the error message and exits.
template <class T>
T must(lumra::engine::Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}
void must(lumra::engine::Result<void> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().message());
}

// This overload throws std::filesystem::filesystem_error when the path is missing, instead of
// returning a Result.
uint64_t file_bytes(const std::string& path) { return std::filesystem::file_size(path); }

// Takes the vector by value, so sorting leaves the caller's samples in run order. For an even
// count it returns the upper middle value, e.g. four samples give the third smallest. An empty
// vector is undefined, which main prevents by requiring --runs >= 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Four small fields of the kinds users filter on: a string of 8 values, an
// integer of 75, a float of 1,000 and a boolean.
JsonValue entry_metadata(size_t i) {
  // The index cycles the languages modulo 8; year spans 1950 to 2024, score 0.0 to 99.9 in steps
  // of 0.1, and seen is true for every third entry.
  static const char* const kLangs[] = {"en", "de", "fr", "es", "it", "nl", "pl", "pt"};
  return JsonValue::object({{"lang", JsonValue::string(kLangs[i % 8])},
                            {"year", JsonValue::unsigned_number(1950 + i % 75)},
                            {"score", JsonValue::float_number(static_cast<double>(i % 1000) / 10.0)},
                            {"seen", JsonValue::boolean(i % 3 == 0)}});
}

// Writes graph.lumra and vectors.bin of a collection of n random vectors into
// dir, and into metadata_dir the same files with entry_metadata for each entry.
void generate_collection(const std::string& dir, const std::string& metadata_dir, const Options& o) {
  // A fixed seed makes every run generate the same collection, so figures from separate runs are
  // comparable.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // Slots are drawn from the whole range, so a list may name its own slot or repeat one; n >= 2
  // keeps the range from collapsing to slot 0 alone.
  std::uniform_int_distribution<uint32_t> any_slot(0, static_cast<uint32_t>(o.n - 1));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The HNSW level scale 1/ln(m): with m = 16, about one entry in 16 reaches level 1, one in 256
  // level 2.
  const double level_mult = 1.0 / std::log(static_cast<double>(o.m));

  lumra::index::HnswIndex::Parts p;
  p.dim = o.dim;
  p.metric = lumra::index::Metric::Euclidean;
  p.m = o.m;
  p.ef_construction = 200;
  // Rows are written row-major into the store's own buffer: entry i occupies floats i*dim through
  // i*dim+dim-1.
  std::vector<float>& rows = p.store.owned();
  rows.resize(o.n * o.dim);
  for (float& x : rows) x = value(rng);
  p.norms.resize(o.n);
  for (size_t i = 0; i < o.n; ++i) {
    double s = 0;
    // Sums in double to limit rounding over dim terms, then narrows the norm to float.
    for (size_t j = 0; j < o.dim; ++j) s += double{rows[i * o.dim + j]} * rows[i * o.dim + j];
    p.norms[i] = static_cast<float>(std::sqrt(s));
  }
  p.levels.resize(o.n);
  for (size_t i = 0; i < o.n; ++i) {
    // Clamping u away from 0 keeps the log finite; floor(-ln u / ln m) makes each higher level m
    // times less likely.
    p.levels[i] = static_cast<uint32_t>(std::floor(-std::log(std::max(unit(rng), 1e-300)) * level_mult));
    // The first entry, or any later one with a strictly higher level, becomes the entry point, so
    // ties keep the earliest slot.
    if (p.entry_point == lumra::index::kNoEntryPoint || p.levels[i] > p.max_level) {
      p.entry_point = static_cast<uint32_t>(i);
      p.max_level = p.levels[i];
    }
    for (size_t layer = 0; layer <= p.levels[i]; ++layer) {
      // Layer 0 lists hold 2m slots and upper layers m, capped at n-1 for tiny collections; e.g. m
      // = 16 gives 32 then 16. Sizes and slots are appended flat, entry by entry and layer by
      // layer, which is the order assemble receives them in.
      const size_t count = std::min<size_t>(layer == 0 ? 2 * o.m : o.m, o.n - 1);
      p.list_sizes.push_back(static_cast<uint32_t>(count));
      for (size_t k = 0; k < count; ++k) p.list_slots.push_back(any_slot(rng));
    }
  }
  const lumra::index::HnswIndex idx = lumra::index::HnswIndex::assemble(std::move(p));

  std::vector<std::string> ids(o.n);
  std::vector<std::optional<JsonValue>> metadata(o.n);
  // ids and metadata are kept in this scope for as long as records are written from them; every
  // record starts with null metadata.
  std::vector<MetadataRecordRef> records(o.n);
  for (size_t i = 0; i < o.n; ++i) {
    ids[i] = "vec-" + std::to_string(i);
    records[i] = MetadataRecordRef{static_cast<uint32_t>(i), ids[i], nullptr};
  }
  // The plain directory is written first with null metadata pointers; the pointers are filled in
  // only before the second directory, so the two graph files differ only in metadata.
  for (const std::string& d : {dir, metadata_dir}) {
    if (d == metadata_dir) {
      for (size_t i = 0; i < o.n; ++i) {
        metadata[i] = entry_metadata(i);
        records[i].metadata = &metadata[i];
      }
    }
    std::filesystem::create_directories(d);
    const DbPaths paths = database_file_paths(d);
    // Each file is written through write_file_synced, and either failure aborts the whole
    // benchmark.
    if (!write_file_synced(paths.vectors_path, [&](BufferedWriter& w) { return write_vectors_file(w, idx); }).ok() ||
        !write_file_synced(paths.graph_path, [&](BufferedWriter& w) { return write_graph_file(w, idx, records); })
             .ok()) {
      die("writing the generated collection failed");
    }
  }
}

// Writes `bytes` bytes to path in 1 MiB pieces and fsyncs: what a save costs at least.
double plain_write_seconds(const std::string& path, uint64_t bytes) {
  // A 1 MiB buffer of one byte value; the last piece is shortened so exactly `bytes` are written,
  // e.g. 2.5 MiB gives pieces of 1, 1 and 0.5 MiB.
  std::vector<char> piece(1 << 20, 'x');
  // The timed span covers creation, writes, fsync and close, but not the removal.
  const auto t0 = Clock::now();
  File f = [&] {
    auto r = File::create_truncated(path);
    if (!r.ok()) die("create " + path);
    return std::move(r).value();
  }();
  for (uint64_t done = 0; done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), bytes - done));
    if (!f.write_all(piece.data(), n).ok()) die("plain write");
    done += n;
  }
  if (!f.sync().ok() || !f.close().ok()) die("plain write sync");
  const double s = seconds_since(t0);
  std::filesystem::remove(path);
  return s;
}

void bench_open_and_save(const Options& o, const std::string& root) {
  const std::string dir = root + "/saved";
  const std::string metadata_dir = root + "/saved_metadata";
  const auto t_gen = Clock::now();
  generate_collection(dir, metadata_dir, o);
  const double gen_s = seconds_since(t_gen);
  // The vectors file is the same in both directories, so it is measured once.
  const uint64_t vectors_bytes = file_bytes(dir + "/vectors.bin");

  // The first open of each warms the page cache, as a collection in use would
  // be; then the two are opened in turns, so both see the same load.
  const std::string dirs[2] = {dir, metadata_dir};
  std::vector<double> open_s[2], open_cpu_s[2];
  // Warm-up opens are discarded; each returned database is dropped at the end of its statement.
  for (const std::string& d : dirs) must(Database::open(d), "open");
  for (size_t run = 0; run < o.runs; ++run) {
    for (size_t k = 0; k < 2; ++k) {
      const auto t_open = Clock::now();
      const double cpu_before = process_cpu_seconds();
      // The elapsed time is taken before `opened` goes out of scope, so releasing the database is
      // not timed.
      std::shared_ptr<Database> opened = must(Database::open(dirs[k]), "open");
      open_s[k].push_back(seconds_since(t_open));
      open_cpu_s[k].push_back(process_cpu_seconds() - cpu_before);
    }
  }
  for (size_t k = 0; k < 2; ++k) {
    const uint64_t graph_bytes = file_bytes(dirs[k] + "/graph.lumra");
    // Throughput counts graph bytes only, divided by the median open time.
    const double s = median(open_s[k]);
    std::printf(
        "{\"figure\":\"open\",\"metadata\":%s,\"n\":%zu,\"dim\":%zu,\"graph_bytes\":%llu,"
        "\"vectors_bytes\":%llu,\"runs\":%zu,\"open_s\":%.4f,\"open_s_min\":%.4f,\"open_s_max\":%.4f,"
        "\"open_cpu_s\":%.4f,"
        "\"graph_mb_per_s\":%.1f,\"generate_s\":%.2f}\n",
        k == 1 ? "true" : "false", o.n, o.dim, static_cast<unsigned long long>(graph_bytes),
        static_cast<unsigned long long>(vectors_bytes), o.runs, s,
        *std::min_element(open_s[k].begin(), open_s[k].end()), *std::max_element(open_s[k].begin(), open_s[k].end()),
        median(open_cpu_s[k]), graph_bytes / 1e6 / s, gen_s);
  }
  // The per-entry metadata cost is the difference of medians spread over n entries, in
  // microseconds; e.g. 0.9 s against 0.5 s at one million entries gives 0.4. Noise larger than the
  // difference can make it negative.
  const double metadata_us = (median(open_s[1]) - median(open_s[0])) / static_cast<double>(o.n) * 1e6;
  std::printf("{\"figure\":\"open_metadata_cost\",\"n\":%zu,\"fields\":4,\"us_per_entry\":%.3f}\n", o.n,
              metadata_us);
  std::fflush(stdout);
  // Removed before the save, so only the metadata-free collection stays on disk.
  std::filesystem::remove_all(metadata_dir);

  // A fresh open, so the first search is timed on a database that has answered no query yet.
  std::shared_ptr<Database> db = must(Database::open(dir), "open");
  // A constant query of 0.25 in every coordinate, asking for 10 results with the optional
  // arguments left empty.
  std::vector<float> query(o.dim, 0.25f);
  const auto t_search = Clock::now();
  (void)must(db->search(query, 10, std::nullopt, nullptr, std::nullopt), "search");
  const double first_search_s = seconds_since(t_search);
  std::printf("{\"figure\":\"first_search\",\"n\":%zu,\"dim\":%zu,\"first_search_s\":%.4f}\n", o.n, o.dim,
              first_search_s);
  // The graph size is read before the save, and together with the vectors size it sets the byte
  // count of the plain write.
  const uint64_t graph_bytes = file_bytes(dir + "/graph.lumra");

  const uint64_t total = graph_bytes + vectors_bytes;
  const auto t_save = Clock::now();
  const double cpu_before = process_cpu_seconds();
  must(db->save(), "save");
  const double save_s = seconds_since(t_save);
  const double save_cpu_s = process_cpu_seconds() - cpu_before;
  // The plain write goes under root and its file is removed after timing.
  const double plain_s = plain_write_seconds(root + "/plain.tmp", total);
  std::printf(
      "{\"figure\":\"save\",\"n\":%zu,\"dim\":%zu,\"bytes\":%llu,\"save_s\":%.3f,\"save_cpu_s\":%.3f,"
      "\"save_mb_per_s\":%.1f,"
      "\"plain_write_s\":%.3f,\"plain_mb_per_s\":%.1f}\n",
      o.n, o.dim, static_cast<unsigned long long>(total), save_s, save_cpu_s, total / 1e6 / save_s, plain_s,
      total / 1e6 / plain_s);
  std::fflush(stdout);
}

void bench_replay(const Options& o, const std::string& root) {
  const std::string dir = root + "/replay";
  std::filesystem::create_directories(dir);
  {
    // A collection filled by batches of 1,000 and never saved: its log is all inserts.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    // The enclosing block ends the writer's lifetime before the directory is reopened below.
    WalWriter wal(join_path(dir, "wal.lumra"));
    std::vector<WalRecord> batch;
    for (size_t i = 0; i < o.replay_n; ++i) {
      std::vector<float> v(o.dim);
      for (float& x : v) x = value(rng);
      batch.push_back(WalRecord::Insert{"r" + std::to_string(i), std::move(v), std::nullopt});
      // Appends every 1,000 records and once more for the remainder; e.g. replay_n 2,500 gives
      // appends of 1,000, 1,000 and 500.
      if (batch.size() == 1000 || i + 1 == o.replay_n) {
        must(wal.append_all(batch), "log append");
        batch.clear();
      }
    }
  }
  CreateOptions opts;
  opts.m = o.m;
  // Both modes reopen the same directory, the one-by-one pass first.
  for (bool batched : {false, true}) {
    set_replay_batching(batched);
    const auto t0 = Clock::now();
    std::shared_ptr<Database> db = must(Database::open_or_create(dir, o.dim, Metric::Euclidean, opts), "replay");
    const double s = seconds_since(t0);
    // Every logged insert has a distinct id, so the live count must equal replay_n exactly.
    if (db->live_count() != o.replay_n) die("replay lost entries");
    std::printf("{\"figure\":\"replay\",\"n\":%zu,\"dim\":%zu,\"mode\":\"%s\",\"reopen_s\":%.3f,\"inserts_per_s\":%.0f}\n",
                o.replay_n, o.dim, batched ? "insert_batch" : "one_by_one", s, o.replay_n / s);
    std::fflush(stdout);
  }
  // Restores batching to on, since the setting outlives this function.
  set_replay_batching(true);
}

size_t parse_size(const char* flag, const char* text) {
  char* end = nullptr;
  // Base 10 only; empty text and trailing characters are rejected by the end-pointer check.
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') die(std::string("bad value for ") + flag + ": " + text);
  return static_cast<size_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Consumes the following argument as the flag's value, advancing i past it so the loop skips
    // it.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) die(std::string("missing value for ") + argv[i]);
      return argv[++i];
    };
    if (a == "--n") {
      o.n = parse_size("--n", next());
    } else if (a == "--dim") {
      o.dim = parse_size("--dim", next());
    } else if (a == "--m") {
      o.m = parse_size("--m", next());
    } else if (a == "--replay-n") {
      o.replay_n = parse_size("--replay-n", next());
    } else if (a == "--runs") {
      o.runs = parse_size("--runs", next());
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--quick") {
      o.n = 2000;
      o.dim = 16;
      o.replay_n = 500;
      o.runs = 1;
    } else {
      die("unknown option " + std::string(a) + " (--n, --dim, --m, --replay-n, --runs, --dir, --quick)");
    }
  }
  // n below 2 would leave generate_collection with only one slot to draw from, and runs of 0 would
  // give median no samples.
  if (o.n < 2 || o.dim < 1 || o.m < 2 || o.runs < 1) die("need --n >= 2, --dim >= 1, --m >= 2, --runs >= 1");
  std::string root = o.dir;
  if (root.empty()) {
    // mkdtemp replaces the six X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/lumra_open_save_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
    root = tmpl;
  }
  bench_open_and_save(o, root);
  bench_replay(o, root);
  // A root given by --dir keeps its saved and replay directories afterwards.
  if (o.dir.empty()) std::filesystem::remove_all(root);
  return 0;
}
