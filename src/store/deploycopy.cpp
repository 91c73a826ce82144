/*
 * Copies a file by reading it whole into memory and writing it out at dst with permissions 0644.
 * The first failure is logged and returned in err, and success is marked by the value "1".
 */
#include "store/deploycopy.h"

#include "platform/consolelog.h"
#include "platform/fileio.h"

namespace zolt::store {

platform::Result<std::string> Deploycopy(const std::string& src, const std::string& dst) {
  using platform::Level;
  using platform::Stamp;
  platform::Result<std::string> r;
  auto data = platform::ReadFile(src);
  if (data.err) {
    platform::Log(Level::Warn, Stamp::Short, "Deploycopy Algoutils - " + data.err.text());
    r.err = data.err;
    return r;
  }
  if (platform::Error e = platform::WriteFile(dst, data.value, 0644)) {
    platform::Log(Level::Error, Stamp::Short, "Deploycopy Algoutils - " + e.text());
    r.err = e;
    return r;
  }
  r.value = "1";
  return r;
}

}  // namespace zolt::store
