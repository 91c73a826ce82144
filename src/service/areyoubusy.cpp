// /areyoubusy: the shell's own endpoint. No form, no CORS headers, BUSY unchanged.
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "service/routes.h"
#include "service/startup.h"
#include "store/settings.h"
#include "platform/fileio.h"

namespace zolt::service {
namespace {

// Last element of a path, trailing slashes ignored ("." for an empty path).
std::string BaseName(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string WorkingDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "getwd: " + platform::ErrnoText(errno);
  return buf;
}

}  // namespace

void Endpoints::areyoubusy(const Request&, Response& res) {
  const std::vector<std::string> args = ProgramArgs();
  std::string program = args.size() > 1 ? BaseName(args[1]) : BaseName(args.empty() ? "" : args[0]);
  const store::SettingsSnapshot g = store::CurrentSettings();
  res.body = std::string("zolt,") + (store::Busy().load() == 1 ? "yes," : "no,") + g->MAINHOST + "," +
             std::to_string(g->MAINPORT) + "," + g->MAINOS + "," + WorkingDirectory() + "/" + program;
}

}  // namespace zolt::service
