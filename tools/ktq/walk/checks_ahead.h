// Files a walk offers while it still lists their folder, checked ahead of
// their turn by threads that have nothing else to do, and their results kept
// until their turn comes.
#ifndef KTQ_CHECKS_AHEAD_H
#define KTQ_CHECKS_AHEAD_H

#include <condition_variable>
#include <cstddef>
#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "record_inputs.h"

namespace ktq {

// Every file offered is either taken back, or taken by a thread that checks
// it and leaves its result (or nothing, when it could not check it now) for
// the job of its turn to claim. Taking and marking it as being checked are
// one step, and the walk takes back what is left before the folder's files
// get their turns: so a file is checked ahead at most once, and a claim
// finds a file it has not seen taken never checked ahead.
template <class Result>
class ChecksAhead : public AheadOffers {
 public:
  // At most `most` files offered, being checked and checked at once.
  explicit ChecksAhead(size_t most) : most_(most) {}

  size_t offer(std::vector<AheadFile>& files) override {
    std::lock_guard<std::mutex> guard(lock_);
    size_t held = offered_.size() + slots_.size();
    size_t taken = most_ > held ? std::min(most_ - held, files.size()) : 0;
    std::move(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(taken),
              std::back_inserter(offered_));
    return taken;
  }
  void withdraw() override {
    std::lock_guard<std::mutex> guard(lock_);
    offered_.clear();
  }

  // Up to `most` of the files offered, now marked as being checked: a few at
  // a time, so that the lock is taken seldom.
  void take(size_t most, std::vector<AheadFile>& files) {
    files.clear();
    std::lock_guard<std::mutex> guard(lock_);
    while (files.size() < most && !offered_.empty()) {
      files.push_back(std::move(offered_.front()));
      offered_.pop_front();
      slots_.emplace(files.back().ahead, Slot{});
    }
  }
  // Leaves the results of files taken, each with the number it was offered
  // under: nothing for one that was not checked.
  void finish(std::vector<std::pair<size_t, std::optional<Result>>>& results) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (auto& [ahead, result] : results) {
        Slot& slot = slots_[ahead];
        slot.result = std::move(result);
        slot.done = true;
      }
    }
    results.clear();
    done_.notify_all();
  }
  // The result of a file checked ahead, waiting while it is being checked;
  // nothing when it was not taken, or not checked.
  std::optional<Result> claim(size_t ahead) {
    std::unique_lock<std::mutex> guard(lock_);
    auto found = slots_.find(ahead);
    if (found == slots_.end()) return std::nullopt;
    Slot& slot = found->second;
    done_.wait(guard, [&slot] { return slot.done; });
    std::optional<Result> result = std::move(slot.result);
    slots_.erase(ahead);
    return result;
  }
  // Hands over the results never claimed, once nothing checks any more:
  // those of a run that stopped early.
  template <class Take>
  void drain(Take take) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [ahead, slot] : slots_) {
      if (slot.result) take(*slot.result);
    }
    slots_.clear();
    offered_.clear();
  }

 private:
  struct Slot {
    bool done = false;
    std::optional<Result> result;
  };
  const size_t most_;
  std::mutex lock_;
  std::condition_variable done_;
  std::deque<AheadFile> offered_;
  std::unordered_map<size_t, Slot> slots_;  // taken: being checked, or checked
};

}  // namespace ktq

#endif
