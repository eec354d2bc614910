// A list whose elements never move: one thread appends at the back and
// releases elements once nobody reads them any more, while other threads
// read the elements it has already handed them (under a lock, or by any
// other means that orders the two). An element keeps its index for good;
// what is held is only the blocks that still have an element not released.
#ifndef KTQ_RELEASABLE_LIST_H
#define KTQ_RELEASABLE_LIST_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace ktq {

template <class T>
class ReleasableList {
 public:
  ReleasableList() = default;
  ReleasableList(ReleasableList&& other) noexcept { *this = std::move(other); }
  ReleasableList& operator=(ReleasableList&& other) noexcept {
    if (this == &other) return *this;
    free_blocks();
    tables_ = std::move(other.tables_);
    table_.store(other.table_.load());
    first_block_ = other.first_block_;
    size_ = other.size_;
    live_ = other.live_;
    other.table_.store(nullptr);
    other.first_block_ = other.size_ = other.live_ = 0;
    return *this;
  }
  ReleasableList(const ReleasableList&) = delete;
  ReleasableList& operator=(const ReleasableList&) = delete;
  ~ReleasableList() { free_blocks(); }

  // How many elements were ever appended, and how many are not released.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t live() const { return live_; }

  // An element not released yet.
  T& operator[](size_t index) { return at(index); }
  const T& operator[](size_t index) const { return const_cast<ReleasableList*>(this)->at(index); }
  T& back() { return at(size_ - 1); }

  // Writes only the new element and, when it starts one, a new block (and
  // at times a larger table of blocks, the old one kept for its readers):
  // nothing a reader of the earlier elements looks at.
  void push_back(T value) {
    size_t block = size_ / kBlock;
    if (size_ % kBlock == 0) {
      Table* table = table_.load(std::memory_order_relaxed);
      if (!table || block - first_block_ >= table->slots.size()) table = grow(block);
      table->slots[block % table->slots.size()].store(new Block(), std::memory_order_release);
    }
    Block* held = table_.load(std::memory_order_relaxed)->at(block);
    held->items[size_ % kBlock] = std::move(value);
    ++size_;
    ++live_;
  }

  // Frees what the element holds; its block goes once all of its elements
  // have been released. Nobody may read the element afterwards.
  void release(size_t index) {
    Table* table = table_.load(std::memory_order_relaxed);
    size_t block = index / kBlock;
    Block* held = table->at(block);
    held->items[index % kBlock] = T();
    --live_;
    if (++held->released < kBlock) return;
    delete held;
    table->slots[block % table->slots.size()].store(nullptr, std::memory_order_relaxed);
    while (first_block_ * kBlock < size_ && table->at(first_block_) == nullptr) ++first_block_;
  }

 private:
  static constexpr size_t kBlock = 64;

  struct Block {
    T items[kBlock];
    size_t released = 0;
  };
  // A ring of blocks: block b is in slot b % size, for the blocks from the
  // first not yet freed to the last.
  struct Table {
    explicit Table(size_t size) : slots(size) {}
    Block* at(size_t block) const {
      return slots[block % slots.size()].load(std::memory_order_acquire);
    }
    std::vector<std::atomic<Block*>> slots;
  };

  // A table twice as large holding the same blocks; readers that still look
  // at the old one find there every block they may read.
  Table* grow(size_t block) {
    Table* old = table_.load(std::memory_order_relaxed);
    size_t size = old ? old->slots.size() * 2 : 16;
    while (block - first_block_ >= size) size *= 2;
    auto table = std::make_unique<Table>(size);
    if (old) {
      for (size_t b = first_block_; b < block; ++b)
        table->slots[b % size].store(old->at(b), std::memory_order_relaxed);
    }
    tables_.push_back(std::move(table));
    table_.store(tables_.back().get(), std::memory_order_release);
    return tables_.back().get();
  }

  void free_blocks() {
    if (Table* table = table_.load()) {
      for (size_t block = first_block_; block * kBlock < size_; ++block) delete table->at(block);
    }
  }

  T& at(size_t index) {
    return table_.load(std::memory_order_acquire)->at(index / kBlock)->items[index % kBlock];
  }

  // Every table made, the last in use: the ring's memory is small next to
  // its blocks', and a reader may still be looking at an older one.
  std::vector<std::unique_ptr<Table>> tables_;
  std::atomic<Table*> table_{nullptr};
  size_t first_block_ = 0;  // blocks before it have all been freed
  size_t size_ = 0;
  size_t live_ = 0;
};

}  // namespace ktq

#endif
