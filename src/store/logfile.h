#pragma once
#include <string>

namespace zolt::store {

// Appends "[long stamp] INFO [message]" to ./zoltlogs/zoltlogs.txt. Never fails
// towards the caller: problems are printed on the console.
void Writezoltlogs(const std::string& message);

// The log file is moved aside before a line would take it past `max_bytes`
// (0: never): zoltlogs.txt.1 is the newest of `keep` old files, older ones are
// dropped. Start-up sets it (ZOLT_LOG_MAX_BYTES, ZOLT_LOG_KEEP).
void SetLogRotation(long long max_bytes, int keep);

}  // namespace zolt::store
