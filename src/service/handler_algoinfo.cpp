// /algoinfo and /getalgokeys: what models exist and what one model is.
#include <unistd.h>

#include <climits>

#include "service/algoinfo.h"
#include "platform/form.h"
#include "service/routes.h"
#include "store/modelfiles.h"
#include "store/settings.h"
#include "store/registry.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"

namespace zolt::service {

using platform::ParseRequest;
namespace {

using platform::Level;
using platform::Stamp;

constexpr const char* kRegistry = "zolt.db";

void Line(Level level, const std::string& message) { platform::Log(level, Stamp::Long, message); }

// Request record of /getalgokeys; the key is conventionally "all" and not used.
struct Algoinfokeys {
  std::string Algokey;
};

// Request record of /algoinfo.
struct Algoinfo {
  std::string Algokey;
  long long Usedeploy = 0;  // accepted, not used
  long long Topicid = 0;    // no form key, not used
};

// When getcwd fails this falls back to ".", so the folder becomes ./models.
std::string WorkingDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

// The text of a member as the info file holds it: an error text when the member
// is missing or of the wrong type.
std::string Missing(const platform::Json& j, const char* key, bool parsed) {
  // Checked in order: unparsed text or a non-object, then an absent key, and otherwise a member
  // that exists but is not a string.
  if (!parsed) return "Malformed JSON error";
  if (!j.contains(key)) return "Key path not found";
  return "Value is not a string";
}

}  // namespace

platform::Error readinfoalgo(const std::string& algokey, long long /*deploy*/) {
  platform::LogDebug(Level::Info, Stamp::Long, "readinfoalgo");
  const std::string folder = platform::JoinPath(WorkingDirectory(), "models");
  // The key becomes part of a file name, so only keys IsPlainKey accepts go on to recovery and
  // reading. A refused key returns an error, which /algoinfo answers as Key not found.
  if (!store::modelfiles::IsPlainKey(algokey)) {
    Line(Level::Error, "readinfoalgo - not an algorithm key: " + algokey);
    return platform::Error::Of("not an algorithm key");
  }
  // Recovery runs before the read, so a recovered fallback is what gets read.
  store::modelfiles::RecoverInfoFallback(folder, algokey);

  // For the key "m1" this reads <working directory>/models/m1_.info.
  const std::string path = folder + "/" + algokey + "_.info";
  auto text = platform::ReadFile(path);
  if (text.err) {
    Line(Level::Error, "readinfoalgo Cannot read file - " + path + " - " + text.err.text());
    return text.err;
  }

  platform::Json j;
  const bool parsed = platform::JsonParse(text.value, j) && j.is_object();
  // An unparsed file is replaced by an empty object so the lookups below stay valid. The first
  // required key then fails, and Missing reports the file as malformed.
  if (!parsed) j = platform::Json::object();
  struct Required {
    const char* key;
    const char* line;
  };
  static const Required kRequired[] = {
      {"Algokey", "movetodeploy Key not found - "},
      {"Algo", "movetodeploy Algo`Key not found - "},
      {"DependentVariable", "movetodeploy Dependent variable not found - "},
      {"Filename", "movetodeploy Filename variable not found - "},
  };
  for (const Required& r : kRequired) {
    auto it = j.find(r.key);
    if (it == j.end() || !it->is_string()) {
      Line(Level::Error, r.line + Missing(j, r.key, parsed));
      // A missing or non-string key logs its line and returns no error, so /algoinfo still goes on
      // to read the registry.
      return {};
    }
  }

  auto acc = j.find("Forecastaccuracy");
  auto dep = j.find("Deployed");
  // Forecastaccuracy may be any number, but Deployed must be an integer, so a Deployed of 1.5 is
  // refused.
  if (acc == j.end() || !acc->is_number() || dep == j.end() || !dep->is_number_integer()) {
    Line(Level::Error, "readinfoalgo There was an error reading the algorithm");
    return {};
  }

  // The record is filed under the key the info file itself names.
  (void)store::registry::Opendb(kRegistry, j["Algokey"].get<std::string>(), store::registry::kWriteRecord, text.value);
  return {};
}

void Endpoints::getalgokeys(const Request& req, Response& res) {
  platform::LogDebug(Level::Info, Stamp::Long, "getalgokeys");
  Algoinfokeys a;
  if (!ParseRequest(req, res, {{"algokey", &a.Algokey}})) return;
  // The busy flag is set only after the form parses; /areyoubusy reports it as "yes".
  store::Busy().store(1);
  auto keys = store::registry::Opendb(kRegistry, "", store::registry::kListKeys, "");
  // A failed listing returns with nothing written to the reply.
  if (keys.err) return;
  if (platform::DebugLines()) platform::PrintRaw(keys.value + "\n");
  res.Write(keys.value);
}

void Endpoints::algoinfo(const Request& req, Response& res) {
  platform::LogDebug(Level::Info, Stamp::Long, "algoinfo");
  Algoinfo a;
  if (!ParseRequest(req, res, {{"algokey", &a.Algokey}, {"usedeploy", &a.Usedeploy}})) return;
  // A set Error converts to true, which happens only for a refused key or an unreadable info file.
  if (readinfoalgo(a.Algokey, a.Usedeploy)) {
    Line(Level::Error, "algoinfo Key not found");
    res.Write("{Error:Key not found}");
    return;
  }
  store::Busy().store(1);
  // Reads under the key from the request, while readinfoalgo wrote under the file's own Algokey.
  // The value is written even when the read set an error.
  auto record = store::registry::Opendb(kRegistry, a.Algokey, store::registry::kReadRecord, "");
  res.Write(record.value);
}

}  // namespace zolt::service
