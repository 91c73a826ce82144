/*
 * Tracks the service's lifecycle in one atomic phase shared by all threads, and answers readiness
 * from that phase plus a check of the models folder. MarkStarted moves the phase only from
 * starting to serving, while MarkStopping sets stopping from any phase. Because of this, a late
 * MarkStarted cannot make a stopping service ready again.
 */
#include "service/health.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace zolt::service {
namespace {

enum class Phase { kStarting, kServing, kStopping };
std::atomic<Phase> g_phase{Phase::kStarting};

}  // namespace

void MarkStarted() {
  Phase expected = Phase::kStarting;
  // compare_exchange leaves the phase alone unless it is still kStarting.
  g_phase.compare_exchange_strong(expected, Phase::kServing);
}

void MarkStopping() { g_phase.store(Phase::kStopping); }

bool ServiceReady(const std::string& models_folder, std::string& why) {
  switch (g_phase.load()) {
    case Phase::kStarting: why = "the service is starting"; return false;
    case Phase::kStopping: why = "the service is shutting down"; return false;
    case Phase::kServing: break;
  }
  // The folder must exist, be a directory, and be readable and searchable by this process; any
  // failure is reported with its path.
  struct stat st {};
  if (::stat(models_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::access(models_folder.c_str(), R_OK | X_OK) != 0) {
    why = "the models folder " + models_folder + " cannot be read";
    return false;
  }
  return true;
}

}  // namespace zolt::service
