#pragma once
// Starting threads without exceptions: when the system has no thread to give
// (a task limit, memory), the caller gets an error to reply with instead of an
// exception that would end the process.
#include <functional>
#include <thread>

#include "platform/error.h"

namespace zolt::platform {

// Starts `fn` on a new thread; the error names `what` and the system reason.
Result<std::thread> StartThread(const std::string& what, std::function<void()> fn);

namespace testing {
// For failure tests: the next `count` StartThread calls fail as if the system
// refused them (EAGAIN).
void FailThreadStarts(int count);
}  // namespace testing

}  // namespace zolt::platform
