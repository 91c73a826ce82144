/*
 * Keeps a process-wide set of held names under one mutex. A constructor waits on a shared
 * condition variable until its name is absent and then inserts it. The destructor erases the name
 * and wakes every waiter, and each waiter rechecks its own name.
 */
#include "platform/keylock.h"

#include <chrono>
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

KeyLock::KeyLock(std::string key, const std::function<bool()>& give_up) : key_(std::move(key)) {
  std::unique_lock<std::mutex> lock(g_mu);
  while (g_held.count(key_) != 0) {
    // The callback is asked before the first wait, so a caller that already wants to give up never
    // waits. Setting held_ to false stops the destructor from erasing another holder's key.
    if (give_up && give_up()) {
      held_ = false;
      return;
    }
    g_released.wait_for(lock, std::chrono::milliseconds(100));
  }
  g_held.insert(key_);
}

bool KeyLock::Busy(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_held.count(key) != 0;
}

KeyLock::~KeyLock() {
  if (!held_) return;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_held.erase(key_);
  }
  // Every name shares one condition variable, so all waiters are woken. Waking only one might wake
  // a waiter for a different name.
  g_released.notify_all();
}

}  // namespace zolt::platform
