// Runs jobs on several threads as they become known and hands their results
// to the calling thread strictly in job order, holding at most a window of
// finished results at any time.
#ifndef KTQ_ORDERED_WORK_H
#define KTQ_ORDERED_WORK_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "byte_budget.h"
#include "thread_descriptors.h"

namespace ktq {

// Threads to use when the operator asks for none in particular.
inline unsigned default_thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

// Jobs a worker claims at once, so that the lock is taken rarely; fewer
// when fewer are known.
constexpr size_t kJobsPerChunk = 64;

// Jobs finished but not yet taken, at most, with `threads` workers.
inline size_t result_window(unsigned threads) {
  return std::max<size_t>(4096, size_t{threads} * kJobsPerChunk * 8);
}

// How far the jobs made known may reach past the results taken before
// feed() is called again: two windows, so that workers always find jobs.
inline size_t feed_lead_limit(unsigned threads) { return 2 * result_window(threads); }

// How long the calling thread waits for the next result before it calls
// idle() (to show what it has written so far) and waits on.
constexpr std::chrono::milliseconds kIdleAfter{10};

// What a worker does when no job is known yet: nothing.
struct NoWorkAhead {
  template <class Context>
  bool operator()(Context&) const {
    return false;
  }
};

// Runs jobs 0, 1, 2, ... as feed() makes them known, `threads` workers at a
// time, and hands the results over in order:
// - feed() adds jobs and returns how many are known in all, or nothing once
//   there are no more. It runs on a thread of its own (the calling thread
//   with one worker) and may wait for input; what it has made known is
//   seen by the workers only once it returns. It is not called while the
//   jobs known reach feed_lead_limit() or more past the results taken, so
//   that what it holds for them stays bounded.
// - work(context, begin, end, chunk) does jobs [begin, reached) into a
//   Chunk and returns `reached`, at least begin + 1: it may stop short (when
//   the budget has no room for the next job), and the rest of its jobs
//   then go into a chunk of their own, handed over after this one. Each
//   worker makes its context with make_context() before its first job.
// - consume(begin, end, chunk) takes them on the calling thread, in order;
//   when it returns false the run stops early. Chunks are used again, so
//   that their buffers keep their room.
// - idle() is called on the calling thread when it is about to wait for
//   the next result, or for feed() with one worker.
// - retire(context) is called once per context after its last job, one at
//   a time, before the run returns.
// - ahead(context), when a worker finds no job known to claim before the
//   feed has ended, may do something ahead (such as checking the files the
//   feed offered before their jobs are known) and returns whether it did;
//   it is tried again after each feed() while it finds nothing to do.
// - budget, when given, is told the job the calling thread takes next after
//   each chunk it took (ByteBudget::set_head); consume() gives back the
//   bytes of what it took.
// With one worker everything runs on the calling thread. More workers run
// on threads of their own, each with a descriptor table of its own
// (thread_descriptors.h), so that their opens and closes do not wait on one
// another: work() uses only descriptors it opens itself, or that were open
// before the run.
template <class Chunk, class Feed, class MakeContext, class Work, class Consume, class Idle,
          class Retire, class Ahead = NoWorkAhead>
void run_fed_in_order(unsigned threads, Feed feed, MakeContext make_context, Work work,
                      Consume consume, Idle idle, Retire retire, ByteBudget* budget = nullptr,
                      Ahead ahead = Ahead()) {
  if (threads <= 1) {
    auto context = make_context();
    Chunk chunk;
    size_t done = 0;
    bool going = true;
    for (;;) {
      idle();
      std::optional<size_t> known = feed();
      if (!known) break;
      while (going && done < *known) {
        size_t end = std::min(*known, done + kJobsPerChunk);
        size_t reached = work(context, done, end, chunk);
        going = consume(done, reached, chunk);
        done = reached;
        if (budget) budget->set_head(done);
      }
      if (!going) break;
    }
    retire(context);
    return;
  }
  const size_t window = result_window(threads);
  const size_t feed_ahead = feed_lead_limit(threads);
  std::mutex lock;
  std::condition_variable claimable, ready, feedable;
  size_t known = 0, next_claim = 0, consumed = 0;
  size_t feeds = 0;  // calls of feed() returned
  bool fed = false, stopping = false;
  // Workers waiting for the window to move. They are woken once a quarter
  // of it is free, not after every chunk: waking them all that often costs
  // the calling thread more than the results it takes.
  size_t waiting_for_room = 0;
  bool feed_waiting = false;  // likewise the feeder, woken once a quarter window is free
  std::map<size_t, std::pair<size_t, std::unique_ptr<Chunk>>> finished;  // by first job
  std::vector<std::unique_ptr<Chunk>> spare;

  auto feeder = [&] {
    for (;;) {
      {
        std::unique_lock<std::mutex> guard(lock);
        while (!stopping && known >= consumed + feed_ahead) {
          feed_waiting = true;
          feedable.wait(guard);
          feed_waiting = false;
        }
        if (stopping) break;
      }
      std::optional<size_t> now_known = feed();
      std::lock_guard<std::mutex> guard(lock);
      if (!now_known) break;
      known = *now_known;
      ++feeds;
      claimable.notify_all();
    }
    std::lock_guard<std::mutex> guard(lock);
    fed = true;
    claimable.notify_all();
    ready.notify_one();
  };
  auto worker = [&] {
    use_own_descriptor_table();
    auto context = make_context();
    // The feeds seen when ahead() last found nothing to do.
    size_t nothing_ahead_at = SIZE_MAX;
    for (;;) {
      size_t begin, end;
      std::unique_ptr<Chunk> chunk;
      {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
          if (stopping || (next_claim < known && next_claim < consumed + window) ||
              (fed && next_claim >= known))
            break;
          bool for_room = next_claim < known;
          if (!for_room && nothing_ahead_at != feeds) {
            size_t seen = feeds;
            guard.unlock();
            bool did = ahead(context);
            guard.lock();
            nothing_ahead_at = did ? SIZE_MAX : seen;
            continue;
          }
          waiting_for_room += for_room;
          claimable.wait(guard);
          waiting_for_room -= for_room;
        }
        if (stopping || next_claim >= known) break;
        begin = next_claim;
        end = std::min(known, begin + kJobsPerChunk);
        next_claim = end;
        if (!spare.empty()) {
          chunk = std::move(spare.back());
          spare.pop_back();
        }
      }
      // A chunk that stopped short is handed over, and the rest of its
      // jobs done into another.
      for (;;) {
        if (!chunk) chunk = std::make_unique<Chunk>();
        size_t reached = work(context, begin, end, *chunk);
        bool next_to_take, going = reached < end;
        {
          std::lock_guard<std::mutex> guard(lock);
          finished.emplace(begin, std::make_pair(reached, std::exchange(chunk, nullptr)));
          next_to_take = begin == consumed;
          going = going && !stopping;
          if (going && !spare.empty()) {
            chunk = std::move(spare.back());
            spare.pop_back();
          }
        }
        // Outside the lock, so that the woken thread does not wait for it.
        if (next_to_take) ready.notify_one();
        if (!going) break;
        begin = reached;
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    retire(context);
  };
  std::thread feeding(feeder);
  std::vector<std::thread> pool;
  for (unsigned n = 0; n < threads; ++n) pool.emplace_back(worker);

  std::unique_ptr<Chunk> chunk;
  for (size_t next = 0;;) {
    size_t end;
    {
      std::unique_lock<std::mutex> guard(lock);
      if (chunk) spare.push_back(std::move(chunk));
      auto has_next = [&] {
        return (!finished.empty() && finished.begin()->first == next) || (fed && next >= known);
      };
      if (!has_next() && !ready.wait_for(guard, kIdleAfter, has_next)) {
        guard.unlock();
        idle();
        guard.lock();
        ready.wait(guard, has_next);
      }
      if (finished.empty() || finished.begin()->first != next) break;
      end = finished.begin()->second.first;
      chunk = std::move(finished.begin()->second.second);
      finished.erase(finished.begin());
    }
    bool going = consume(next, end, *chunk);
    next = end;
    if (budget) budget->set_head(next);
    std::lock_guard<std::mutex> guard(lock);
    consumed = next;
    if (waiting_for_room > 0 && consumed + window >= next_claim + window / 4)
      claimable.notify_all();
    if (feed_waiting && consumed + feed_ahead >= known + window / 4) feedable.notify_one();
    if (!going) {
      stopping = true;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
    claimable.notify_all();
    feedable.notify_one();
  }
  if (budget) budget->stop();
  for (std::thread& thread : pool) thread.join();
  feeding.join();
}

// Calls work(context, i) for every i below count on `threads` threads, and
// consume(i, result) on the calling thread for i = 0, 1, 2, ... in turn,
// until consume returns false. With one thread everything runs on the
// calling thread.
template <class Result, class MakeContext, class Work, class Consume>
void run_in_order_with(size_t count, unsigned threads, MakeContext make_context, Work work,
                       Consume consume) {
  bool fed = false;
  run_fed_in_order<std::vector<Result>>(
      threads,
      [&]() -> std::optional<size_t> {
        if (fed) return std::nullopt;
        fed = true;
        return count;
      },
      make_context,
      [&work](auto& context, size_t begin, size_t end, std::vector<Result>& results) {
        results.clear();
        for (size_t i = begin; i < end; ++i) results.push_back(work(context, i));
        return end;
      },
      [&consume](size_t begin, size_t, std::vector<Result>& results) {
        for (size_t n = 0; n < results.size(); ++n) {
          if (!consume(begin + n, results[n])) return false;
        }
        return true;
      },
      [] {}, [](auto&) {});
}

// run_in_order_with for work that needs no context: work(i).
template <class Result, class Work, class Consume>
void run_in_order(size_t count, unsigned threads, Work work, Consume consume) {
  run_in_order_with<Result>(
      count, threads, [] { return 0; }, [&work](int&, size_t i) { return work(i); }, consume);
}

}  // namespace ktq

#endif
