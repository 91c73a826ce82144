// /movetodeploy: local deploy copy or SFTP transfer of a stored model.
#include "service/handler_movetodeploy.h"

#include <unistd.h>

#include <climits>

#include "service/algoinfo.h"
#include "platform/form.h"
#include "service/routes.h"
#include "store/deploycopy.h"
#include "store/modelfiles.h"
#include "store/settings.h"
#include "store/registry.h"
#include "store/sftp.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"

namespace zolt::service {

using platform::ParseRequest;
namespace {

using platform::Level;
using platform::Stamp;

// Relative, so the registry is resolved against the working directory.
constexpr const char* kRegistry = "zolt.db";

std::string WorkingDirectory() {
  char buf[PATH_MAX];
  // If getcwd fails, the models folder falls back to "./models".
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

// The "Created" text of a record or info file; empty when there is none.
std::string CreatedOf(const std::string& json) {
  platform::Json j;
  // Text that is not JSON, not an object, or has no string "Created" gives "".
  if (!platform::JsonParse(json, j) || !j.is_object()) return "";
  auto it = j.find("Created");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Whether the info file of `key` comes from a later training than `record`
// (or there is no record): a training killed after renaming its files but
// before writing the registry leaves that state. The info file is what
// predictions use, so it wins.
bool InfoIsNewer(const std::string& folder, const std::string& key, const std::string& record) {
  auto info = platform::ReadFile(store::modelfiles::InfoPath(folder, key));
  // An unreadable or missing info file never overrides the record.
  if (info.err) return false;
  platform::Json j;
  if (!platform::JsonParse(info.value, j) || !j.is_object()) return false;
  auto named = j.find("Algokey");
  // The info file must name this very key, or it is ignored.
  if (named == j.end() || !named->is_string() || named->get<std::string>() != key) return false;
  const std::string created = CreatedOf(info.value);
  // Any difference between the two "Created" texts counts, including a record that has none; an
  // info file without "Created" never wins.
  return !created.empty() && created != CreatedOf(record);
}

}  // namespace

std::string Deploymodel(const Movetodeploy& m) {
  const std::string& key = m.Algokey;
  // Checked before the key reaches any path; the busy flag is still raised on a refusal.
  if (!store::modelfiles::IsPlainKey(key)) {
    store::Busy().store(1);
    platform::Log(Level::Error, Stamp::Long, "movetodeploy - not an algorithm key: " + key);
    return "";
  }
  const std::string folder = platform::JoinPath(WorkingDirectory(), "models");
  // Recovery runs before the record is read, so the comparison below sees the recovered info file.
  store::modelfiles::RecoverInfoFallback(folder, key);
  store::Busy().store(1);

  auto record = store::registry::Opendb(kRegistry, key, store::registry::kReadRecord, "");
  // The record is read a second time after the import so the copy uses what was imported; the
  // import's result is ignored, so a failed import leaves the old record.
  if (!record.err && InfoIsNewer(folder, key, record.value)) {
    (void)readinfoalgo(key, 0);
    record = store::registry::Opendb(kRegistry, key, store::registry::kReadRecord, "");
  }
  // A missing or empty record gives an empty reply without logging.
  if (record.err || record.value.empty()) return "";
  platform::Json j;
  if (!platform::JsonParse(record.value, j) || !j.is_object()) {
    platform::Log(Level::Error, Stamp::Long, "movetodeploy - the registry record of " + key + " is not valid JSON");
    return "";
  }
  auto algo_it = j.find("Algo");
  // A record without a string "Algo" gives an empty model name.
  const std::string algo = algo_it != j.end() && algo_it->is_string() ? algo_it->get<std::string>() : "";

  if (m.Mode == 1) {
    // The model file is copied first, then its info file; the first failure stops the loop and its
    // error text alone is the reply.
    for (const auto& [src, dst] : {std::pair{"./models/" + algo, "./deploy/" + algo},
                                   std::pair{"./models/" + key + "_.info", "./deploy/" + key + "_.info"}}) {
      auto copied = store::Deploycopy(src, dst);
      if (copied.err) {
        platform::Log(Level::Error, Stamp::Long, "movetodeploy - " + copied.err.text());
        return copied.err.text();
      }
    }
    platform::LogDebug(Level::Info, Stamp::Long, "movetodeploy - File successfully copied");
    return "{Deploy:1}";
  }

  if (m.Mode == 2 || m.Mode == 3) {
    const int mode = static_cast<int>(m.Mode);
    // sendinfo 0 then 1 sends the model file and then its info file; a failed first transfer skips
    // the second.
    for (int sendinfo : {0, 1}) {
      auto sent = store::sftp::Sftplogin(key, algo, mode, m.Zoltrootpath, m.Credsfile, sendinfo);
      if (sent.err) {
        platform::Log(Level::Error, Stamp::Long, "movetodeploy - " + sent.err.text());
        return "{Error:" + sent.err.text() + "}";
      }
    }
    return "{Deploy:" + std::to_string(mode) + "}";
  }
  // Modes other than 1, 2 and 3 get an empty reply.
  return "";
}

void Endpoints::movetodeploy(const Request& req, Response& res) {
  platform::LogDebug(Level::Info, Stamp::Long, "movetodeploy");
  Movetodeploy m;
  if (!ParseRequest(req, res,
                    {{"algokey", &m.Algokey},
                     {"mode", &m.Mode},
                     {"credsfile", &m.Credsfile},
                     {"zoltremoterootfolder", &m.Zoltrootpath}})) {
    return;
  }
  // The result is written as plain text; no content type is set here.
  res.Write(Deploymodel(m));
}

}  // namespace zolt::service
