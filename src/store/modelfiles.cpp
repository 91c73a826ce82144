/*
 * Builds the paths of a model's files from the models folder and either the model file name or the
 * algorithm key. It writes and reads the info and y mean / y std files and parses the info file
 * into InfoPlexa. The info file has a fallback name: WriteInfoFile writes to it when the main
 * write fails, and RecoverInfoFallback, which ReadModelInfo runs first, renames it back over the
 * main name.
 */
#include "store/modelfiles.h"

#include <cstdio>

#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"

namespace zolt::store::modelfiles {
namespace {

using platform::JoinPath;

void Err(const std::string& m) { platform::Log(platform::Level::Error, platform::Stamp::Short, m); }

}  // namespace

// find_last_of accepts either separator, and rfind searches only the base, so a dot in a folder
// name is ignored. For example, "a/b.c/file" has base "file" with no dot, giving "file_json". A
// dot-leading name like ".x" loses everything from the dot, giving "_json".
std::string AlgorithmKey(const std::string& csvpath) {
  size_t slash = csvpath.find_last_of("/\\");
  std::string base = slash == std::string::npos ? csvpath : csvpath.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base + "_json";
}

std::string ModelFileName(const std::string& algokey, const std::string& suffix) { return algokey + suffix; }

std::string ModelPath(const std::string& m, const std::string& a) { return JoinPath(m, a); }
std::string ParamPath(const std::string& m, const std::string& a) { return JoinPath(m, a + "_.param"); }
std::string DeployFolder(const std::string& m) { return m + "/deploy"; }
std::string DeployPath(const std::string& m, const std::string& a) { return DeployFolder(m) + "/" + a; }
std::string InfoPath(const std::string& m, const std::string& k) { return JoinPath(m, k + "_.info"); }
std::string InfoFallbackPath(const std::string& m, const std::string& k) { return JoinPath(m, k + "_.infow"); }
std::string YMeanPath(const std::string& m, const std::string& k) { return JoinPath(m, k + "_.ymean"); }
std::string YStdPath(const std::string& m, const std::string& k) { return JoinPath(m, k + "_.ystd"); }
std::string PredictionsPath(const std::string& m, const std::string& k) { return JoinPath(m, k + "_predictions.csv"); }
std::string LeaderboardPath(const std::string& m, const std::string& k) { return JoinPath(m, k + "_leaderboard.json"); }

platform::Error WriteInfoFile(const std::string& models, const std::string& algokey, const std::string& bytes,
                              bool* used_fallback) {
  // The flag is cleared first, so after a successful main write it reads false whatever it held
  // before.
  if (used_fallback) *used_fallback = false;
  platform::Error err = platform::WriteFile(InfoPath(models, algokey), bytes, 0644);
  if (!err) return {};
  if (used_fallback) *used_fallback = true;
  return platform::WriteFile(InfoFallbackPath(models, algokey), bytes, 0644);
}

void RecoverInfoFallback(const std::string& models, const std::string& algokey) {
  if (!IsPlainKey(algokey)) return;  // never delete or rename outside the folder
  const std::string fallback = InfoFallbackPath(models, algokey);
  if (!platform::FileExists(fallback)) return;
  const std::string info = InfoPath(models, algokey);
  std::remove(info.c_str());
  std::rename(fallback.c_str(), info.c_str());
}

platform::Error WriteYMean(const std::string& models, const std::string& algokey, double mean) {
  return platform::WriteFile(YMeanPath(models, algokey), platform::Fixed(mean, 3), 0644);
}

platform::Error WriteYStd(const std::string& models, const std::string& algokey, double stddev) {
  return platform::WriteFile(YStdPath(models, algokey), platform::Fixed(stddev, 3), 0644);
}

platform::Result<std::string> ReadYMean(const std::string& models, const std::string& algokey) {
  return platform::ReadFile(YMeanPath(models, algokey));
}

platform::Result<std::string> ReadYStd(const std::string& models, const std::string& algokey) {
  return platform::ReadFile(YStdPath(models, algokey));
}

// The steps run in a fixed order: the empty-path check, the Root path line, fallback recovery, the
// y files for regression, then the info file. So a missing y file fails before the info file is
// opened. Each failure logs one ERROR line and returns with only err set.
InfoPlexa ReadModelInfo(const std::string& algokey, long long /*usedeploy*/, long long topicid,
                            const std::string& fullpathtomodels, const std::string& islogistic) {
  InfoPlexa out;
  if (fullpathtomodels.empty()) {
    Err("readinfoalgoplexa Root path is empty for Topicid=" + platform::Int(topicid) + " PKEY=" + algokey);
    out.err = platform::Error::Of("Path to models is empty");
    return out;
  }
  platform::Log(platform::Level::Info, platform::Stamp::Short, "readinfoalgoplexa Root path=" + fullpathtomodels);
  RecoverInfoFallback(fullpathtomodels, algokey);

  std::string ymean, ystd;
  // Any other islogistic text, such as "1" or "", skips both y files and leaves ymean and ystd
  // empty.
  if (islogistic == "0") {
    auto m = ReadYMean(fullpathtomodels, algokey);
    if (m.err) {
      Err("readinfoalgoplexa - Cannot open y mean file:" + m.err.text());
      out.err = m.err;
      return out;
    }
    auto s = ReadYStd(fullpathtomodels, algokey);
    if (s.err) {
      Err("readinfoalgoplexa - Cannot open y std file:" + s.err.text());
      out.err = s.err;
      return out;
    }
    ymean = m.value;
    ystd = s.value;
  }

  auto info = platform::ReadFile(InfoPath(fullpathtomodels, algokey));
  if (info.err) {
    Err("readinfoalgoplexa - " + info.err.text());
    out.err = info.err;
    return out;
  }
  platform::Json j;
  std::string why;
  // The checks are ordered so that the first one that fails names the reason: unparsable or
  // non-object text, no Algo key, or an Algo that is not a string.
  if (!platform::JsonParse(info.value, j) || !j.is_object()) {
    why = "Malformed JSON error";
  } else if (!j.contains("Algo")) {
    why = "Key path not found";
  } else if (!j["Algo"].is_string()) {
    why = "Value is not a string";
  }
  if (!why.empty()) {
    Err("readinfoalgoplexa Algo not found- " + why);
    out.err = platform::Error::Of(why);
    return out;
  }
  out.modelfile = j["Algo"].get<std::string>();
  // An optional field is taken only when present with the right type. A wrong type leaves it empty
  // without failing the read, and DecisionBoundary stays unset unless it is a JSON number.
  if (auto it = j.find("DependentVariable"); it != j.end() && it->is_string()) out.depvar = it->get<std::string>();
  if (auto it = j.find("Filename"); it != j.end() && it->is_string()) out.csvpath = it->get<std::string>();
  if (auto it = j.find("Fieldnames"); it != j.end() && it->is_string()) out.fieldnames = it->get<std::string>();
  if (auto it = j.find("Minmax"); it != j.end() && it->is_string()) out.minmax = it->get<std::string>();
  if (auto it = j.find("Created"); it != j.end() && it->is_string()) out.created = it->get<std::string>();
  if (auto it = j.find("DecisionBoundary"); it != j.end() && it->is_number()) {
    out.decision_boundary = it->get<double>();
  }
  out.ymean = ymean;
  out.ystd = ystd;
  return out;
}

// The explicit length 3 keeps the NUL among the searched characters; built from the bare literal,
// the string would end before it.
bool IsPlainKey(const std::string& key) { return key.find_first_of(std::string("/\\\0", 3)) == std::string::npos; }

}  // namespace zolt::store::modelfiles
