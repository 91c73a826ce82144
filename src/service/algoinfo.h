#pragma once
// Re-import of a model's info file into the registry, run by /algoinfo.
#include <string>

#include "platform/error.h"

namespace zolt::service {

// Reads <working directory>/models/<algokey>_.info (after the fallback
// recovery) and writes it to the registry under the file's own Algokey. The
// error is set only when the info file cannot be read; a file without the
// required keys is reported on the console and leaves the registry alone.
// `deploy` is accepted and not used.
platform::Error readinfoalgo(const std::string& algokey, long long deploy);

}  // namespace zolt::service
