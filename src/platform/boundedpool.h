#pragma once
// A pool of at most `max_threads` workers that never queues: a job is taken only
// when a worker is free (or one more can be started), so a caller learns at once
// that the pool is full instead of waiting behind minutes of earlier work.
// Threads are started on demand and kept; a thread that cannot be started
// makes TrySubmit fail instead of ending the process.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zolt::platform {

class BoundedPool {
 public:
  explicit BoundedPool(int max_threads);
  // Lets running jobs finish, then ends the workers.
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Runs `job` on a free worker; false when every worker is busy.
  bool TrySubmit(std::function<void()> job);
  int max_threads() const { return max_; }

 private:
  void WorkerLoop();

  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // handed over, not yet picked up
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zolt::platform
