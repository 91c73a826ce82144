// The flags texts of the two anomaly endpoints and everything that consumes
// their maps: peer-group training and its message parts for training flags,
// scoring and the risk result message for scoring flags. Every field the flags
// name gets the same small numeric and text columns, so the rules a text states
// are applied to real values. The first byte picks the reader and the topic id.
#include "stream/anomaly_messages.h"
#include "fuzz_common.h"
#include "anomaly/peer_groups.h"

using namespace zolt;

namespace {

namespace an = zolt::stream::anomalies;
namespace peer_groups = zolt::anomaly::peer_groups;

const std::vector<double> kNumbers = {10, 11, 9.5, 10.2, 50, 10.1, 9.9, 10, 10.3, 9.8, -4, 11};
const std::vector<std::string> kTexts = {"alpha beta", "alpha", "gamma alpha", "ALPHA", "beta", "", "alpha"};

void TrainingFlags(const std::string& text, int topicid) {
  auto flags = peer_groups::ParseTrainingFlags(text, topicid);
  if (flags.err) return;
  peer_groups::NumberColumns numbers;
  peer_groups::TextColumns texts;
  for (const auto& [key, list] : flags.value) {
    numbers[key] = kNumbers;
    texts[key] = kTexts;
  }
  auto peers = peer_groups::Peergroupanalysis(numbers, texts, flags.value);
  (void)an::NumericStreamsObject(flags.value, peers.numeric);
  (void)an::StringStreamsObject(flags.value, peers.words);
}

void ScoringFlags(const std::string& text, int topicid) {
  auto flags = peer_groups::ParseScoringFlags(text, topicid);
  if (flags.err) return;
  peer_groups::NumberColumns tests, peers;
  peer_groups::TextColumns testwords, peerwords;
  for (const auto& [key, list] : flags.value) {
    tests[key] = {10, 100, -5, 0};
    peers[key] = kNumbers;
    testwords[key] = {"alpha", "delta epsilon", ""};
    peerwords[key] = {"ALPHA", "BETA"};
  }
  auto results = peer_groups::ScoreObservations(flags.value, tests, testwords, peers, peerwords);
  an::RiskHead head;
  head.topicid = topicid;
  (void)an::RiskResultMessage(head, results, flags.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int topicid = (data[0] & 2) ? 7 : peer_groups::kNoTopicId;
  const std::string text = zoltfuzz::Text(data + 1, size - 1);
  platform::ConsoleCapture quiet;
  if (data[0] & 1)
    ScoringFlags(text, topicid);
  else
    TrainingFlags(text, topicid);
  return 0;
}
