// The texts the stream endpoints read from a topic or a topic-id file: the
// lenient first-object reader, the training CSV built from training data, the
// observation reader, and the peer-group message read back for scoring, each
// followed by what the endpoints do with the result (peer-group training and
// scoring over the parsed columns). The input is used as a topic message and,
// when it unquotes to a text, as a topic-id file.
#include "stream/anomaly_messages.h"
#include "stream/stream_json.h"
#include "stream/training_flow.h"
#include "fuzz_common.h"
#include "anomaly/peer_groups.h"

using namespace zolt;

namespace {

namespace an = zolt::stream::anomalies;
namespace peer_groups = zolt::anomaly::peer_groups;

const peer_groups::FlagsMap& TrainingFlags() {
  static const peer_groups::FlagsMap flags =
      peer_groups::ParseTrainingFlags("topic=temp,topictype=numeric,lag=3~topic=city,topictype=string", peer_groups::kNoTopicId).value;
  return flags;
}

const peer_groups::FlagsMap& ScoringFlags() {
  static const peer_groups::FlagsMap flags =
      peer_groups::ParseScoringFlags("topic=temp,topictype=numeric,v1>100,sc>0.5~topic=city,topictype=string,v2=RED|BLUE,sc>0.5",
                    peer_groups::kNoTopicId)
          .value;
  return flags;
}

void Message(std::string_view text) {
  auto object = stream::FirstJsonObject(text);
  if (!object.err) {
    (void)stream::BuildTrainingCsv(object.value, "12-14-2026");
    const an::Peers peers = an::parsejsonpeers(object.value, ScoringFlags());
    auto obs = an::parseanomalyjson(text, "fuzz");
    auto split = peer_groups::checkanomalymap(obs.columns);
    auto groups = peer_groups::Peergroupanalysis(split.numbers, split.texts, TrainingFlags());
    (void)an::NumericStreamsObject(TrainingFlags(), groups.numeric);
    (void)an::StringStreamsObject(TrainingFlags(), groups.words);
    auto results = peer_groups::ScoreObservations(ScoringFlags(), split.numbers, split.texts, peers.numbers, peers.words);
    (void)an::RiskResultMessage({}, results, ScoringFlags());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = zoltfuzz::Text(data, size);
  platform::ConsoleCapture quiet;
  Message(text);
  const std::string unquoted = stream::UnquoteTopicFile(text);
  if (!unquoted.empty()) Message(unquoted);
  (void)stream::HtmlUnescape(text);
  return 0;
}
