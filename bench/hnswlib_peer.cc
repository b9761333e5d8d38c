/*
 * Wraps one hnswlib HierarchicalNSW<float> index behind a private Impl. The constructor puts an L2
 * or inner-product space into Impl and builds the index over it. build() then fills the index, and
 * set_ef, mark_deleted and search pass straight through to hnswlib. The statistics methods read
 * hnswlib's public members directly. graph_bytes and mean_layer0_degree cover only the n rows
 * given to the last build().
 */
#include "bench/hnswlib_peer.h"

#include <hnswlib/hnswlib.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace lumra::bench {

// Only one of l2 and ip is engaged. The index keeps a pointer to that space, and because the
// spaces are declared before index, they are destroyed after it.
struct HnswlibPeer::Impl {
  std::optional<hnswlib::L2Space> l2;
  std::optional<hnswlib::InnerProductSpace> ip;
  std::optional<hnswlib::HierarchicalNSW<float>> index;
  // dim is the row stride build() walks; n is the row count the statistics methods cover.
  size_t dim = 0;
  size_t n = 0;
};

HnswlibPeer::HnswlibPeer(bool euclidean, size_t dim, size_t capacity, size_t m, size_t ef_construction)
    : impl_(std::make_unique<Impl>()) {
  hnswlib::SpaceInterface<float>* space = nullptr;
  if (euclidean) {
    space = &impl_->l2.emplace(dim);
  } else {
    space = &impl_->ip.emplace(dim);
  }
  impl_->index.emplace(space, capacity, m, ef_construction);
  impl_->dim = dim;
}

HnswlibPeer::~HnswlibPeer() = default;

void HnswlibPeer::build(const float* rows, size_t n, size_t threads) {
  hnswlib::HierarchicalNSW<float>& index = *impl_->index;
  const size_t dim = impl_->dim;
  impl_->n = n;
  if (n == 0) return;
  // Point 0 goes in alone before any thread starts, so the first insertion, which sets the entry
  // point, never races another.
  index.addPoint(rows, 0);
  std::atomic<size_t> next{1};
  std::exception_ptr error;
  std::mutex error_mu;
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (;;) {
        // fetch_add gives each row index to exactly one thread; an index at or past n ends that
        // thread.
        const size_t i = next.fetch_add(1);
        if (i >= n) return;
        try {
          index.addPoint(rows + i * dim, i);
        } catch (...) {
          std::lock_guard lock(error_mu);
          // Only the first exception is kept. Storing n makes every other thread's next fetch land
          // past n, so they stop after their current point.
          if (!error) error = std::current_exception();
          next.store(n);
          return;
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  // Rethrown only after every thread has joined, since the workers reference this frame's locals.
  if (error) std::rethrow_exception(error);
}

void HnswlibPeer::set_ef(size_t ef) { impl_->index->setEf(ef); }

void HnswlibPeer::mark_deleted(size_t label) { impl_->index->markDelete(label); }

void HnswlibPeer::search(const float* query, size_t k, std::vector<uint32_t>& out) const {
  auto heap = impl_->index->searchKnn(query, k);
  out.clear();
  while (!heap.empty()) {
    // searchKnn's heap has the farthest result on top, so popping fills out from farthest to
    // nearest.
    out.push_back(static_cast<uint32_t>(heap.top().second));
    heap.pop();
  }
}

float HnswlibPeer::distance(const float* a, const float* b) const {
  const hnswlib::HierarchicalNSW<float>& index = *impl_->index;
  return index.fstdistfunc_(a, b, index.dist_func_param_);
}

double HnswlibPeer::graph_bytes() const {
  const hnswlib::HierarchicalNSW<float>& index = *impl_->index;
  const size_t n = impl_->n;
  double bytes = static_cast<double>(n) *
                 (static_cast<double>(index.size_links_level0_) + sizeof(int) + sizeof(char*) + sizeof(std::mutex));
  for (size_t i = 0; i < n; ++i) {
    // Element i has element_levels_[i] upper layers of size_links_per_element_ bytes each; an
    // element on level 0 adds nothing here.
    bytes += static_cast<double>(index.element_levels_[i]) * static_cast<double>(index.size_links_per_element_);
  }
  return bytes;
}

double HnswlibPeer::mean_layer0_degree() const {
  const hnswlib::HierarchicalNSW<float>& index = *impl_->index;
  const size_t n = impl_->n;
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // getListCount reads the link count stored at the head of the element's layer-0 list.
    sum += static_cast<double>(index.getListCount(index.get_linklist0(static_cast<uint32_t>(i))));
  }
  return sum / static_cast<double>(n);
}

uint64_t HnswlibPeer::distance_count() const {
  return static_cast<uint64_t>(impl_->index->metric_distance_computations.load());
}

}  // namespace lumra::bench
