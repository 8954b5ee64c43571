#pragma once
// The 4-ary heap of the route searches: plain entries in cache-line-aligned storage, ordered by a
// `before(a, b)` predicate (a leaves the queue first). Shared by the graph-file searches and the
// in-memory graph store.

#include <cstddef>
#include <new>
#include <vector>

namespace velorin_routing::util {

// Memory for the heaps, on 64-byte boundaries.
template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <typename U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{64}));
  }
  // The unsized form: clang offers sized deallocation only with -fsized-deallocation.
  void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{64}); }
  template <typename U>
  bool operator==(const CacheLineAllocator<U>&) const {
    return true;
  }
};

// Storage of a 4-ary heap: entry i lives at items[OFFSET + i], so that the four children of an
// entry (4i + 1 ... 4i + 4) share one cache line when an entry takes 16 bytes.
template <typename T>
struct HeapStore {
  static constexpr std::size_t OFFSET = 3;
  std::vector<T, CacheLineAllocator<T>> items;

  bool empty() const { return items.size() <= OFFSET; }
  std::size_t size() const { return empty() ? 0 : items.size() - OFFSET; }
  std::size_t capacity() const { return items.capacity(); }
  const T& front() const { return items[OFFSET]; }
  void clear() { items.resize(OFFSET); }
};

template <typename T, typename Before>
void heap_push(HeapStore<T>& store, const T& entry, Before before) {
  auto& items = store.items;
  if (items.size() < HeapStore<T>::OFFSET) items.resize(HeapStore<T>::OFFSET);
  std::size_t i = items.size() - HeapStore<T>::OFFSET;
  items.push_back(entry);
  T* heap = items.data() + HeapStore<T>::OFFSET;
  while (i > 0) {
    std::size_t parent = (i - 1) / 4;
    if (!before(entry, heap[parent])) break;
    heap[i] = heap[parent];
    i = parent;
  }
  heap[i] = entry;
}

// Call only on a heap that is not empty.
template <typename T, typename Before>
T heap_pop(HeapStore<T>& store, Before before) {
  auto& items = store.items;
  T* heap = items.data() + HeapStore<T>::OFFSET;
  T top = heap[0];
  T last = items.back();
  items.pop_back();
  const std::size_t n = items.size() - HeapStore<T>::OFFSET;
  if (n == 0) return top;
  std::size_t i = 0;
  for (;;) {
    std::size_t first = 4 * i + 1;
    if (first >= n) break;
    std::size_t best = first;
    if (first + 4 <= n) {
      // The first of the smallest children, picked without branches: which child wins is a coin
      // toss the processor cannot predict.
      const std::size_t a = before(heap[first + 1], heap[first]) ? first + 1 : first;
      const std::size_t b = before(heap[first + 3], heap[first + 2]) ? first + 3 : first + 2;
      best = before(heap[b], heap[a]) ? b : a;
    } else {
      for (std::size_t c = first + 1; c < n; ++c) {
        if (before(heap[c], heap[best])) best = c;
      }
    }
    if (!before(heap[best], last)) break;
    heap[i] = heap[best];
    i = best;
  }
  heap[i] = last;
  return top;
}

}  // namespace velorin_routing::util
