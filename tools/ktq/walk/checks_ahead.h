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
  size_t withdraw() override {
    std::lock_guard<std::mutex> guard(lock_);
    // Files are taken in the order they were offered.
    size_t first = offered_.empty() ? kNotAhead : offered_.front().ahead;
    offered_.clear();
    return first;
  }

  // Up to `most` of the files offered, now marked as being checked: a few at
  // a time, so that the lock is taken seldom.
  void take(size_t most, std::vector<AheadFile>& files) {
    files.clear();
    std::lock_guard<std::mutex> guard(lock_);
    // Room for as many as may be held at once, made once, so that the table
    // is not rebuilt under the lock while the others wait for it.
    if (slots_.empty() && !offered_.empty()) slots_.reserve(most_);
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
  // What claim_ready finds for a file offered ahead.
  struct Claim {
    size_t ahead = kNotAhead;
    bool checking = false;  // it is still being checked: claim() it in its turn
    std::optional<Result> result;
  };
  // Claims at once, under one lock, the results of those files that have
  // been checked, so that the jobs of a chunk seldom take the lock each;
  // a file still being checked is marked so, and left for claim().
  void claim_ready(std::vector<Claim>& claims) {
    std::lock_guard<std::mutex> guard(lock_);
    for (Claim& claim : claims) {
      auto found = slots_.find(claim.ahead);
      if (found == slots_.end()) continue;
      if (!found->second.done) {
        claim.checking = true;
        continue;
      }
      claim.result = std::move(found->second.result);
      slots_.erase(found);
    }
  }
  // The result of a file checked ahead, waiting while it is being checked;
  // nothing when it was not taken, or not checked.
  std::optional<Result> claim(size_t ahead) {
    std::unique_lock<std::mutex> guard(lock_);
    auto found = slots_.find(ahead);
    if (found == slots_.end()) return std::nullopt;
    Slot& slot = found->second;
    done_.wait(guard, [&slot] { return slot.done; });
    std::optional<Result> result;
    result.swap(slot.result);
    slots_.erase(found);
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
