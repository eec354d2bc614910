// Runs one job per index on several threads and hands the results to the
// calling thread strictly in index order, holding at most a window of
// finished results at any time.
#ifndef KTQ_ORDERED_WORK_H
#define KTQ_ORDERED_WORK_H

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ktq {

// Threads to use when the operator asks for none in particular.
inline unsigned default_thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

// Calls work(context, i) for every i below count on `threads` threads, and
// consume(i, result) on the calling thread for i = 0, 1, 2, ... in turn,
// until consume returns false. Each thread makes its own context with
// make_context() before its first job. With one thread everything runs on
// the calling thread.
template <class Result, class MakeContext, class Work, class Consume>
void run_in_order_with(size_t count, unsigned threads, MakeContext make_context, Work work,
                       Consume consume) {
  if (threads <= 1 || count <= 1) {
    auto context = make_context();
    for (size_t i = 0; i < count; ++i) {
      Result result = work(context, i);
      if (!consume(i, result)) return;
    }
    return;
  }
  // Workers claim runs of indices so that the lock is taken rarely.
  const size_t chunk = 16;
  const size_t window = std::max<size_t>(4096, size_t{threads} * chunk * 8);
  std::vector<std::optional<Result>> slots(window);
  std::mutex lock;
  std::condition_variable claimable, ready;
  size_t next_claim = 0, consumed = 0;

  auto worker = [&] {
    auto context = make_context();
    std::vector<Result> done;
    for (;;) {
      size_t begin, end;
      {
        std::unique_lock<std::mutex> guard(lock);
        claimable.wait(
            guard, [&] { return next_claim >= count || next_claim + chunk <= consumed + window; });
        if (next_claim >= count) return;
        begin = next_claim;
        end = std::min(count, begin + chunk);
        next_claim = end;
      }
      done.clear();
      for (size_t i = begin; i < end; ++i) done.push_back(work(context, i));
      std::lock_guard<std::mutex> guard(lock);
      for (size_t i = begin; i < end; ++i) slots[i % window].emplace(std::move(done[i - begin]));
      if (begin <= consumed) ready.notify_one();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned n = 0; n < threads; ++n) pool.emplace_back(worker);

  std::vector<Result> batch;
  bool going = true;
  for (size_t i = 0; going && i < count;) {
    {
      std::unique_lock<std::mutex> guard(lock);
      ready.wait(guard, [&] { return slots[i % window].has_value(); });
      // Take every result that is ready in a row, then let the workers on.
      batch.clear();
      for (size_t j = i; j < count && slots[j % window].has_value(); ++j) {
        batch.push_back(std::move(*slots[j % window]));
        slots[j % window].reset();
      }
      consumed = i + batch.size();
    }
    claimable.notify_all();
    for (size_t n = 0; going && n < batch.size(); ++n) going = consume(i++, batch[n]);
  }
  if (!going) {
    std::lock_guard<std::mutex> guard(lock);
    next_claim = count;
  }
  claimable.notify_all();
  for (std::thread& thread : pool) thread.join();
}

// run_in_order_with for work that needs no context: work(i).
template <class Result, class Work, class Consume>
void run_in_order(size_t count, unsigned threads, Work work, Consume consume) {
  run_in_order_with<Result>(
      count, threads, [] { return 0; }, [&work](int&, size_t i) { return work(i); }, consume);
}

}  // namespace ktq

#endif
