// Room for the bytes that records in flight hold between them: read,
// checked, and waiting for the calling thread to take them in order.
#ifndef KTQ_BYTE_BUDGET_H
#define KTQ_BYTE_BUDGET_H

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "record_file.h"

namespace ktq {

// Memory that `inspect` and `collect` give records in flight by default.
constexpr size_t kDefaultMemoryBudget = size_t{256} << 20;

// What one record costs while it is read and checked, before anything is
// known but its size: its bytes, the fields decoded from them and the row
// or output made of those, and a little for the small things of any record.
inline size_t record_cost(uint64_t file_size) { return static_cast<size_t>(file_size) * 4 + 4096; }

// Bytes granted to jobs of an ordered run. A job that fits is granted at
// once. One that does not fit, the first of its chunk, waits for room; but
// the job the calling thread takes next (the head) is granted whatever it
// asks, since everything held may belong to later jobs that wait for it.
// So what is held stays within the capacity but for one job at the head,
// and a record larger than the whole budget still goes through. A job that
// is not the first of its chunk never waits: its worker hands over the
// records it has, whose bytes are given back once they are taken.
class ByteBudget {
 public:
  explicit ByteBudget(size_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Grants `bytes` to `job` and adds them to `reserved`: waiting for room
  // when `may_wait`, else false at once when they do not fit.
  bool admit(size_t job, bool may_wait, size_t bytes, size_t& reserved) {
    std::unique_lock<std::mutex> guard(lock_);
    auto fits = [&] { return held_ + bytes <= capacity_ || job == head_ || stopped_; };
    if (!fits()) {
      if (!may_wait) return false;
      room_.wait(guard, fits);
    }
    held_ += bytes;
    reserved += bytes;
    peak_ = std::max(peak_, held_);
    largest_ = std::max(largest_, bytes);
    return true;
  }
  // Gives back what a record admitted for `admitted` bytes no longer needs
  // once it is done and keeps `kept` of them.
  void keep(size_t admitted, size_t kept, size_t& reserved) {
    if (kept < admitted) give_back(admitted - kept, reserved);
  }
  // Gives back everything `reserved` holds.
  void release(size_t& reserved) { give_back(reserved, reserved); }
  // The next job the calling thread will take.
  void set_head(size_t job) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      head_ = job;
    }
    room_.notify_all();
  }

  // Grants every job from now on, so that no worker waits for room that a
  // run which stopped early will never give back.
  void stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
    }
    room_.notify_all();
  }

  size_t capacity() const { return capacity_; }
  // The most held at once, and the most one job was granted.
  size_t peak() const {
    std::lock_guard<std::mutex> guard(lock_);
    return peak_;
  }
  size_t largest() const {
    std::lock_guard<std::mutex> guard(lock_);
    return largest_;
  }
  size_t held() const {
    std::lock_guard<std::mutex> guard(lock_);
    return held_;
  }

 private:
  void give_back(size_t bytes, size_t& reserved) {
    if (bytes == 0) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      held_ -= bytes;
      reserved -= bytes;
    }
    room_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable room_;
  size_t held_ = 0, head_ = 0, peak_ = 0, largest_ = 0;
  bool stopped_ = false;
};

// A worker's way to the budget for one record of a chunk: its bytes are
// admitted once its size is known, and what it no longer needs is given
// back once it is done.
class BudgetedRead : public ReadAdmission {
 public:
  // `reserved` is the chunk's count of what it holds.
  BudgetedRead(ByteBudget& budget, size_t job, bool first_of_chunk, size_t& reserved)
      : budget_(budget), job_(job), first_(first_of_chunk), reserved_(reserved) {}
  bool admit(uint64_t size) override {
    size_t cost = record_cost(size);
    if (!budget_.admit(job_, first_, cost, reserved_)) return false;
    admitted_ = cost;
    return true;
  }
  // The record now keeps `kept` bytes.
  void done(size_t kept) { budget_.keep(admitted_, kept, reserved_); }

 private:
  ByteBudget& budget_;
  size_t job_;
  bool first_;
  size_t& reserved_;
  size_t admitted_ = 0;
};

}  // namespace ktq

#endif
