// A list that only grows and whose elements never move, so that one thread
// can append while others read the elements it has already handed them
// (under a lock, or by any other means that orders the two).
#ifndef KTQ_GROWING_LIST_H
#define KTQ_GROWING_LIST_H

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace ktq {

template <class T>
class GrowingList {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t index) { return at(index); }
  const T& operator[](size_t index) const { return const_cast<GrowingList*>(this)->at(index); }
  T& back() { return at(size_ - 1); }

  // Writes only the new element and, when it starts one, a new segment:
  // nothing a reader of the earlier elements looks at.
  void push_back(T value) {
    auto [segment, offset] = place(size_);
    if (offset == 0) segments_[segment] = std::make_unique<T[]>(kFirstSegment << segment);
    segments_[segment][offset] = std::move(value);
    ++size_;
  }

 private:
  // Segment k holds kFirstSegment << k elements: 48 of them hold more than
  // any machine's memory.
  static constexpr size_t kFirstSegment = 64;

  static std::pair<size_t, size_t> place(size_t index) {
    size_t scaled = index / kFirstSegment + 1;
    auto segment = static_cast<size_t>(63 - __builtin_clzll(scaled));
    return {segment, index - kFirstSegment * ((size_t{1} << segment) - 1)};
  }
  T& at(size_t index) {
    auto [segment, offset] = place(index);
    return segments_[segment][offset];
  }

  std::array<std::unique_ptr<T[]>, 48> segments_;
  size_t size_ = 0;
};

}  // namespace ktq

#endif
