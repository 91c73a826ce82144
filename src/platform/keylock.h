#pragma once
// Serialises work on one name within the process: while a KeyLock for a name
// is alive, a second KeyLock for the same name waits. Different names do not
// wait for each other.
#include <string>

namespace zolt::platform {

class KeyLock {
 public:
  explicit KeyLock(std::string key);
  ~KeyLock();
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

 private:
  std::string key_;
};

}  // namespace zolt::platform
