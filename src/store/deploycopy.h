#pragma once
// The local deploy copy: one whole model (or info) file copied byte for byte.
#include <string>

#include "platform/error.h"

namespace zolt::store {

// Copies `src` to `dst` (created or truncated, permissions 0644). Returns "1"
// on success. Missing folders are not created. A read failure prints a WARN
// line, a write failure an ERROR line, both "Deploycopy Algoutils - " + error.
platform::Result<std::string> Deploycopy(const std::string& src, const std::string& dst);

}  // namespace zolt::store
