/*
 * Builds and restores a layered nearest-neighbour graph index over a vector store, and draws each
 * new node's level from a per-thread ChaCha12 stream. The constructor and assemble both validate
 * dimension and m, and assemble also checks every saved size, slot and entry point before moving
 * anything in. After the parts are moved in, assemble recounts in-degrees, rebuilds derived
 * tables, applies deletion marks and calls find_rings, in that order. find_rings rebuilds rings of
 * duplicate vectors from the first entries of layer-0 lists, and mark_deleted takes a slot out of
 * its ring before marking it.
 */
#include "core/index/hnsw_index.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "core/index/hnsw_walk.h"
#include "core/util/check.h"

namespace lumra::index {
namespace {

// The overflow checks below and the clamp in random_level at 2^64 rely on size_t being 64 bits.
static_assert(sizeof(size_t) == 8, "levels and sizes are unsigned 64-bit");

// ChaCha with 12 rounds as a stream of 64-bit words: a 256-bit key from the OS,
// a 64-bit block counter, a zero nonce. One generator per thread.
class ChaCha12 {
 public:
  ChaCha12() {
    std::array<uint32_t, 8> key{};
    fill_from_os(key.data(), sizeof key);
    rekey(key);
  }

  // Restarts the stream from block 0 under key.
  void rekey(const std::array<uint32_t, 8>& key) {
    // Word layout: 0-3 constants, 4-11 the key, 12-13 the 64-bit block counter starting at zero,
    // 14-15 the zero nonce.
    state_ = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,  // "expand 32-byte k"
              key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
              0u, 0u, 0u, 0u};
    // Setting pos_ to the block size forces the next draw to refill, so any words still buffered
    // from the old key are dropped.
    pos_ = block_.size();
  }

  // Each draw takes two 32-bit words, low word first, so one 16-word block gives 8 draws; pos_ is
  // always even, so it never steps past the block.
  uint64_t next_u64() {
    if (pos_ == block_.size()) refill();
    const uint64_t lo = block_[pos_++];
    const uint64_t hi = block_[pos_++];
    return lo | (hi << 32);
  }

 private:
  // Partial reads accumulate, EINTR retries, and any other error or a zero return stops the loop;
  // whatever is still missing is filled one byte per random_device call, from the low 8 bits of
  // each result.
  static void fill_from_os(void* dst, size_t len) {
    auto* p = static_cast<unsigned char*>(dst);
    size_t got = 0;
    while (got < len) {
      const ssize_t r = getrandom(p + got, len - got, 0);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (got == len) return;
    // No getrandom (old kernel or a sandbox): the library's own OS source.
    std::random_device rd;
    for (size_t i = got; i < len; ++i) p[i] = static_cast<unsigned char>(rd());
  }

  // Only shift counts 7, 8, 12 and 16 are passed, so the right shift by 32 - c never reaches 32.
  static uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

  static void quarter(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
  }

  // Twelve rounds run as six double rounds, first over columns and then over diagonals; the input
  // state is added back into the output, and the counter in words 12 and 13 advances after each
  // block.
  void refill() {
    std::array<uint32_t, 16> x = state_;
    for (int round = 0; round < 12; round += 2) {
      quarter(x, 0, 4, 8, 12);
      quarter(x, 1, 5, 9, 13);
      quarter(x, 2, 6, 10, 14);
      quarter(x, 3, 7, 11, 15);
      quarter(x, 0, 5, 10, 15);
      quarter(x, 1, 6, 11, 12);
      quarter(x, 2, 7, 8, 13);
      quarter(x, 3, 4, 9, 14);
    }
    for (size_t i = 0; i < 16; ++i) block_[i] = x[i] + state_[i];
    if (++state_[12] == 0) ++state_[13];
    pos_ = 0;
  }

  std::array<uint32_t, 16> state_;
  std::array<uint32_t, 16> block_{};
  size_t pos_ = 16;
};

// Each thread lazily builds its own generator on first use, so level draws need no locking.
ChaCha12& thread_generator() {
  thread_local ChaCha12 gen;
  return gen;
}

}  // namespace

// Only the first two key words carry the seed and the rest stay zero; the stream restarts from
// block 0, so the same seed repeats the same levels, but only on the calling thread.
void detail::seed_levels_on_this_thread(uint64_t seed) {
  std::array<uint32_t, 8> key{};
  key[0] = static_cast<uint32_t>(seed);
  key[1] = static_cast<uint32_t>(seed >> 32);
  thread_generator().rekey(key);
}

namespace {

void check_parameters(size_t dim, size_t m) {
  LUMRA_CHECK(dim >= 1, "index dimension must be at least 1");
  LUMRA_CHECK(m >= 2, "index m must be at least 2");
  // This bound keeps m0 = 2 * m from overflowing.
  LUMRA_CHECK(m <= std::numeric_limits<size_t>::max() / 2, "index m too large");
}

// For example, m = 16 gives about 0.361, so a level of at least L comes up with probability 16^-L.
double level_mult_for(size_t m) { return 1.0 / std::log(static_cast<double>(m)); }

}  // namespace

HnswIndex::HnswIndex(size_t dim, Metric metric, size_t m, size_t ef_construction) {
  check_parameters(dim, m);
  m_ = m;
  m0_ = 2 * m;
  ef_construction_ = ef_construction;
  level_mult_ = level_mult_for(m);
  dim_ = dim;
  metric_ = metric;
  kernel_ = DistanceKernel(metric);
  graph_ = HnswGraph(m);
}

// Nodes arrive either as a ready graph or as flat level and list arrays; giving both is rejected.
HnswIndex HnswIndex::assemble(Parts parts) {
  check_parameters(parts.dim, parts.m);
  if (parts.graph) {
    LUMRA_CHECK(parts.graph->m() == parts.m, "graph built with another m");
    LUMRA_CHECK(parts.levels.empty() && parts.list_sizes.empty() && parts.list_slots.empty(),
                "lists given twice");
  }
  const size_t n = parts.graph ? parts.graph->node_count() : parts.levels.size();
  // Slot 0xFFFFFFFF is the empty-graph mark, so at most that many nodes.
  LUMRA_CHECK(n <= kNoEntryPoint, "too many nodes for u32 slots");
  LUMRA_CHECK(parts.norms.size() == n, "one norm per node");
  // n * dim is bounded first so that the product compared with the store's float count cannot
  // wrap.
  LUMRA_CHECK(n <= std::numeric_limits<size_t>::max() / parts.dim && parts.store.float_count() == n * parts.dim,
              "dim floats per node");
  if (n == 0) {
    LUMRA_CHECK(parts.entry_point == kNoEntryPoint, "entry point in an empty graph");
  } else {
    LUMRA_CHECK(parts.entry_point < n, "entry point outside the graph");
    // The entry point must sit on the top level that the parts claim.
    const size_t top = parts.graph ? parts.graph->level(parts.entry_point) : parts.levels[parts.entry_point];
    LUMRA_CHECK(top == parts.max_level, "entry point below the top level");
  }
  HnswIndex index;
  if (parts.graph) {
    index.graph_ = std::move(*parts.graph);
  } else {
    index.graph_ = graph_from_lists(parts);
  }
  // In-degrees are always recounted here rather than taken from the parts.
  index.graph_.count_in_degrees();
  index.store_ = std::move(parts.store);
  index.norms_ = std::move(parts.norms);
  for (uint32_t slot : parts.deleted) {
    LUMRA_CHECK(slot < n, "deleted slot out of range");
    index.deleted_.insert(slot);
  }
  index.max_level_ = parts.max_level;
  index.m_ = parts.m;
  index.m0_ = 2 * parts.m;
  index.ef_construction_ = parts.ef_construction;
  index.level_mult_ = level_mult_for(parts.m);
  index.dim_ = parts.dim;
  // The live count is taken from the deletion set once every saved mark has been inserted.
  index.live_count_.store(n - index.deleted_.size(), std::memory_order_release);
  index.entry_point_ = parts.entry_point;
  index.metric_ = parts.metric;
  index.kernel_ = DistanceKernel(parts.metric);
  // Derived state is rebuilt only after every field is set; after_deletion runs only when some
  // slot is marked, and rings come last because they read deletion marks and vectors.
  index.rows_appended();
  if (!index.deleted_.empty()) index.after_deletion();
  index.find_rings();
  return index;
}

// Each slot is followed along its chain of first entries, with a three-state mark per slot, so the
// walk visits each slot once across all chains.
void HnswIndex::find_rings() {
  // The rings of copies are kept in the lists themselves: each member names
  // the next first, and every member is one point with one of them, the
  // centre. So a ring is a cycle of first slots whose members are all one
  // point with one member; the centre tried first is the lowest slot's,
  // then the members after it in ring order (a test that fails mostly fails
  // on the lengths, before any distance).
  const size_t n = graph_.node_count();
  const Walk::SamePoint same(*this);
  const auto first_of = [&](uint32_t s) -> uint32_t {
    const std::span<const uint32_t> list = graph_.neighbors(s, 0);
    // An empty list or a first entry that names the slot itself ends the chain.
    return list.empty() || list[0] == s ? kNoEntryPoint : list[0];
  };
  // 0 not reached yet, 1 on the path being followed, 2 done.
  std::vector<uint8_t> state(n, 0);
  std::vector<uint32_t> path, cycle;
  for (size_t i = 0; i < n; ++i) {
    path.clear();
    // For example, the chain 5, 7, 9, 7 gives path [5, 7, 9]; at the second visit to 7 the reverse
    // search yields [9, 7], which the reverse turns into [7, 9].
    for (uint32_t x = static_cast<uint32_t>(i); x != kNoEntryPoint && state[x] != 2; x = first_of(x)) {
      if (state[x] == 1) {
        const auto at = std::find(path.rbegin(), path.rend(), x);
        cycle.assign(path.rbegin(), at + 1);
        std::reverse(cycle.begin(), cycle.end());  // x first, then in ring order
        break;
      }
      state[x] = 1;
      path.push_back(x);
    }
    // Every slot on the path is finished here, so a later chain that reaches it stops at once.
    for (const uint32_t p : path) state[p] = 2;
    if (cycle.size() < 2) {
      cycle.clear();
      continue;
    }
    // Deleted copies leave their rings (mark_deleted); a graph of an older
    // build may hold some, which the ring's live members close over here.
    std::vector<uint32_t> gone;
    for (const uint32_t x : cycle) {
      if (is_deleted(x)) gone.push_back(x);
    }
    std::erase_if(cycle, [&](uint32_t x) { return is_deleted(x); });
    if (cycle.size() < 2) {
      cycle.clear();
      continue;
    }
    // The lowest live slot moves to the front, as the order of centre trials requires.
    std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
    if (!gone.empty()) {
      // With deleted members removed, the ring is kept only if one member is the same point as
      // every other member.
      const bool one_point = std::any_of(cycle.begin(), cycle.end(), [&](uint32_t c) {
        return std::all_of(cycle.begin(), cycle.end(), [&](uint32_t x) { return x == c || same(x, c); });
      });
      if (!one_point) {
        cycle.clear();
        continue;
      }
      std::vector<uint32_t> suspects, now;
      // Where a removed member sat between two live ones, the earlier one's first entry no longer
      // names the next; its layer-0 list is rebuilt with the next member first, its other entries
      // after, and then cut to the layer-0 cap.
      for (size_t j = 0; j < cycle.size(); ++j) {
        const uint32_t x = cycle[j], y = cycle[(j + 1) % cycle.size()];
        if (first_of(x) == y) continue;
        now.assign(1, y);
        for (const uint32_t t : graph_.neighbors(x, 0)) {
          if (t != y) now.push_back(t);
        }
        if (now.size() > graph_.cap(0)) now.resize(graph_.cap(0));
        Walk::relist<false>(graph_, x, 0, now, suspects);
      }
      for (const uint32_t d : gone) Walk::keep_unlike_first(*this, d);
    }
    // The first member in ring order that matches every other member becomes the centre, and only
    // one ring is made per cycle.
    for (const uint32_t centre : cycle) {
      if (!std::all_of(cycle.begin(), cycle.end(), [&](uint32_t x) { return x == centre || same(x, centre); })) {
        continue;
      }
      const uint32_t ring = graph_.new_ring(centre);
      for (size_t j = 0; j < cycle.size(); ++j) {
        // Each member is given its predecessor, wrapping around, so member 0 is paired with the
        // last member.
        graph_.set_ring0(cycle[j], ring, cycle[(j + cycle.size() - 1) % cycle.size()]);
        graph_.set_ring_tag0(cycle[j], Walk::value_tag(get_vector(cycle[j])));
      }
      break;
    }
    cycle.clear();
  }
}

// Lists arrive flattened: levels[s] + 1 sizes per node in layer order, with all entries
// concatenated. A first pass validates the arrays and a second pass copies them into the graph.
HnswGraph HnswIndex::graph_from_lists(const Parts& parts) {
  const size_t n = parts.levels.size();
  const size_t m0 = 2 * parts.m;
  LUMRA_CHECK(parts.list_sizes.size() >= n, "a list size per layer");
  std::vector<size_t> levels(parts.levels.begin(), parts.levels.end());
  size_t lists = 0, slots = 0, longest = 0;
  for (size_t s = 0; s < n; ++s) {
    const size_t layers = levels[s] + 1;
    // Comparing against the remaining count instead of adding avoids overflow on hostile sizes.
    LUMRA_CHECK(layers <= parts.list_sizes.size() - lists, "a list size per layer");
    for (size_t layer = 0; layer < layers; ++layer, ++lists) {
      const size_t size = parts.list_sizes[lists];
      LUMRA_CHECK(size <= (layer == 0 ? m0 : parts.m), "neighbour list above its cap");
      LUMRA_CHECK(size <= parts.list_slots.size() - slots, "list slots shorter than the list sizes");
      slots += size;
      longest = std::max(longest, size);
    }
  }
  // Both arrays must be consumed exactly, with no trailing sizes or slots.
  LUMRA_CHECK(lists == parts.list_sizes.size() && slots == parts.list_slots.size(),
              "list sizes and slots beyond the nodes");
  for (uint32_t t : parts.list_slots) LUMRA_CHECK(t < n, "neighbour slot outside the graph");

  HnswGraph graph(parts.m);
  graph.reserve_width(longest);
  graph.add_nodes(levels);
  lists = 0;
  slots = 0;
  for (size_t s = 0; s < n; ++s) {
    for (size_t layer = 0; layer <= levels[s]; ++layer, ++lists) {
      const uint32_t size = parts.list_sizes[lists];
      uint32_t* block = graph.list(static_cast<uint32_t>(s), layer);
      // Each list block stores its length in word 0, followed by that many neighbour slots.
      block[0] = size;
      std::copy_n(parts.list_slots.begin() + static_cast<std::ptrdiff_t>(slots), size, block + 1);
      slots += size;
    }
  }
  return graph;
}

// The source's row_table_ready_ flag is cleared and its packed_ value is reset to empty, so the
// moved-from index does not report a ready row table.
HnswIndex::HnswIndex(HnswIndex&& other) noexcept
    : store_(std::move(other.store_)),
      norms_(std::move(other.norms_)),
      graph_(std::move(other.graph_)),
      quantized_(std::move(other.quantized_)),
      deleted_(std::move(other.deleted_)),
      rows_by_value_(std::move(other.rows_by_value_)),
      row_table_ready_(std::exchange(other.row_table_ready_, false)),
      max_level_(other.max_level_),
      m_(other.m_),
      m0_(other.m0_),
      ef_construction_(other.ef_construction_),
      level_mult_(other.level_mult_),
      dim_(other.dim_),
      live_count_(other.live_count_.load(std::memory_order_acquire)),
      entry_point_(other.entry_point_),
      metric_(other.metric_),
      kernel_(other.kernel_),
      packed_(std::exchange(other.packed_, {})) {}

HnswIndex& HnswIndex::operator=(HnswIndex&& other) noexcept {
  if (this == &other) return *this;
  store_ = std::move(other.store_);
  norms_ = std::move(other.norms_);
  graph_ = std::move(other.graph_);
  quantized_ = std::move(other.quantized_);
  deleted_ = std::move(other.deleted_);
  rows_by_value_ = std::move(other.rows_by_value_);
  row_table_ready_ = std::exchange(other.row_table_ready_, false);
  max_level_ = other.max_level_;
  m_ = other.m_;
  m0_ = other.m0_;
  ef_construction_ = other.ef_construction_;
  level_mult_ = other.level_mult_;
  dim_ = other.dim_;
  live_count_.store(other.live_count_.load(std::memory_order_acquire), std::memory_order_release);
  entry_point_ = other.entry_point_;
  metric_ = other.metric_;
  kernel_ = other.kernel_;
  packed_ = std::exchange(other.packed_, {});
  return *this;
}

HnswIndex::~HnswIndex() {
  // Storage first (unmapping a mapped file), then norms, graph, deletion marks, codes.
  store_ = VectorStore();
  std::vector<float>().swap(norms_);
  graph_ = HnswGraph();
  deleted_ = SlotBitmap();
  quantized_.reset();
}

size_t HnswIndex::level(uint32_t slot) const {
  LUMRA_CHECK(slot < graph_.node_count(), "node slot out of range");
  return graph_.level(slot);
}

std::span<const uint32_t> HnswIndex::neighbors(uint32_t slot, size_t layer) const {
  LUMRA_CHECK(slot < graph_.node_count(), "node slot out of range");
  LUMRA_CHECK(layer <= graph_.level(slot), "layer above the node's level");
  return graph_.neighbors(slot, layer);
}

std::span<const float> HnswIndex::get_vector(uint32_t slot) const {
  const std::span<const float> floats = store_.floats();
  const size_t begin = static_cast<size_t>(slot) * dim_;
  // Dividing back detects a wrapped slot * dim product.
  LUMRA_CHECK(begin / dim_ == slot, "get_vector: slice range");  // no wrap-around; dim_ >= 1
  LUMRA_CHECK(begin <= floats.size() && floats.size() - begin >= dim_, "get_vector: slice range");
  return floats.subspan(begin, dim_);
}

size_t HnswIndex::random_level() const {
  ChaCha12& gen = thread_generator();
  uint64_t bits = 0;
  // A zero draw would make -ln U infinite; it is one draw in 2^53, so draw again.
  do {
    bits = gen.next_u64() >> 11;
  } while (bits == 0);
  const double u = static_cast<double>(bits) * 0x1p-53;
  const double level = std::floor(level_mult_ * -std::log(u));
  if (!(level >= 0.0)) return 0;  // negative or NaN
  // Results too large for size_t are clamped to its maximum.
  if (level >= 0x1p64) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(level);
}

void HnswIndex::mark_deleted(uint32_t slot) {
  // Out-of-range and already deleted slots are ignored, so each slot lowers the live count at most
  // once.
  if (slot >= graph_.node_count() || is_deleted(slot)) return;
  // A deleted copy leaves its ring and the row table: a ring holds live
  // copies only, so that a walk along it costs what its live copies ask,
  // and none of them stands in for a live one. The node keeps its lists
  // and still carries walks.
  Walk::forget_deleted(*this, slot);
  deleted_.insert(slot);
  live_count_.fetch_sub(1, std::memory_order_acq_rel);
  after_deletion();
}

void HnswIndex::enable_quantization() {
  // An empty graph leaves the quantization state unchanged; otherwise training and encoding cover
  // every stored vector, deleted or not.
  if (graph_.node_count() == 0) return;
  const std::span<const float> floats = store_.floats();
  Sq8Quantizer quantizer = Sq8Quantizer::train(floats, dim_);
  std::vector<uint8_t> codes = quantizer.encode_all(floats, dim_);
  quantized_.emplace(QuantizedCodes{std::move(quantizer), std::move(codes)});
}

void HnswIndex::set_quantized(Sq8Quantizer quantizer, std::vector<uint8_t> codes) {
  // The given quantizer and codes are stored as they are, with no size check here.
  quantized_.emplace(QuantizedCodes{std::move(quantizer), std::move(codes)});
}

void HnswIndex::disable_quantization() { quantized_.reset(); }

}  // namespace lumra::index
