#include "platform/keylock.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace zolt::platform {
namespace {

std::mutex g_mu;
std::condition_variable g_released;
std::set<std::string> g_held;

}  // namespace

KeyLock::KeyLock(std::string key) : key_(std::move(key)) {
  std::unique_lock<std::mutex> lock(g_mu);
  g_released.wait(lock, [&] { return g_held.count(key_) == 0; });
  g_held.insert(key_);
}

KeyLock::~KeyLock() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_held.erase(key_);
  }
  g_released.notify_all();
}

}  // namespace zolt::platform
