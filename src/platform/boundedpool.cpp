#include "platform/boundedpool.h"

#include <system_error>
#include <thread>

namespace platform {

BoundedPool::BoundedPool(int max_threads) : max_(max_threads < 1 ? 1 : max_threads) {}

bool BoundedPool::TrySubmit(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  if (idle_ > static_cast<int>(jobs_.size())) {
    jobs_.push_back(std::move(job));
    lock.unlock();
    cv_.notify_one();
    return true;
  }
  if (threads_ >= max_) return false;
  try {
    std::thread([this] { WorkerLoop(); }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to be had (process or memory limit): the caller answers "busy"
  }
  ++threads_;
  jobs_.push_back(std::move(job));
  return true;
}

void BoundedPool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return !jobs_.empty(); });
    --idle_;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before waiting again
    lock.lock();
  }
}

}  // namespace platform
