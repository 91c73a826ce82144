#pragma once
#include <string>

namespace zolt::store {

// Appends "[long stamp] INFO [message]" to ./zoltlogs/zoltlogs.txt. Never fails
// towards the caller: problems are printed on the console.
void Writezoltlogs(const std::string& message);

}  // namespace zolt::store
