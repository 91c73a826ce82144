#pragma once
// Serialises work on one name within the process: while a KeyLock for a name
// is alive, a second KeyLock for the same name waits. Different names do not
// wait for each other.
#include <functional>
#include <string>

namespace zolt::platform {

class KeyLock {
 public:
  explicit KeyLock(std::string key);
  // Waits like KeyLock(key) but gives up once `give_up` returns true (asked
  // about every 100 ms while waiting); Held() tells whether the key was taken.
  KeyLock(std::string key, const std::function<bool()>& give_up);
  ~KeyLock();
  bool Held() const { return held_; }
  // Whether some KeyLock holds `key` at this moment (to tell a caller it waits).
  static bool Busy(const std::string& key);
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

 private:
  std::string key_;
  bool held_ = true;
};

}  // namespace zolt::platform
