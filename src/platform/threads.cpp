/*
 * Turns a refused thread start into an Error result instead of a thrown std::system_error, so
 * callers can reply rather than end the process. A test-only counter makes the next starts fail
 * first, each with the text for EAGAIN.
 */
#include "platform/threads.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/fileio.h"

namespace zolt::platform {
namespace {

std::atomic<int> g_fail_starts{0};

// The compare-exchange loop takes one unit only while the counter is positive, so concurrent
// starts use up exactly `count` injected failures between them.
bool InjectedFailure() {
  for (int left = g_fail_starts.load(); left > 0;)
    if (g_fail_starts.compare_exchange_weak(left, left - 1)) return true;
  return false;
}

}  // namespace

Result<std::thread> StartThread(const std::string& what, std::function<void()> fn) {
  if (InjectedFailure()) return Error::Io("cannot start " + what + ": " + ErrnoText(EAGAIN));
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Error::Io("cannot start " + what + ": " + ErrnoText(e.code().value()));
  }
}

namespace testing {
void FailThreadStarts(int count) { g_fail_starts.store(count); }
}  // namespace testing

}  // namespace zolt::platform
