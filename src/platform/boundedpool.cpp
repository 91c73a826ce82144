/*
 * Hands each job straight to a waiting worker or to a newly started thread, and refuses it when
 * neither is available. TrySubmit and WorkerLoop share the job deque, the idle count and the stop
 * flag under one mutex. The destructor sets the flag and joins every thread.
 */
#include "platform/boundedpool.h"

#include <system_error>

namespace zolt::platform {

BoundedPool::BoundedPool(int max_threads) : max_(max_threads < 1 ? 1 : max_threads) {}

BoundedPool::~BoundedPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool BoundedPool::TrySubmit(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  // Idle workers must outnumber the jobs already handed over, so each job has its own waiter; with
  // 2 idle and 1 pending, a second job is still accepted.
  if (idle_ > static_cast<int>(jobs_.size())) {
    jobs_.push_back(std::move(job));
    lock.unlock();
    cv_.notify_one();
    return true;
  }
  if (static_cast<int>(threads_.size()) >= max_) return false;
  try {
    threads_.emplace_back([this] { WorkerLoop(); });
  } catch (const std::system_error&) {
    return false;  // no thread to be had (process or memory limit): the caller answers "busy"
  }
  jobs_.push_back(std::move(job));
  return true;
}

void BoundedPool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // Woken only for stop, so jobs handed over before stopping still run first.
    if (jobs_.empty()) return;  // stopping
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before waiting again
    lock.lock();
  }
}

}  // namespace zolt::platform
