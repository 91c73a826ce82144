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

namespace {

namespace an = entry::anomaly;
namespace pga = mainzol::peergroupanalysis;

const pga::FlagsMap& TrainingFlags() {
  static const pga::FlagsMap flags =
      pga::Getflagstraining("topic=temp,topictype=numeric,lag=3~topic=city,topictype=string", pga::kNoTopicId).value;
  return flags;
}

const pga::FlagsMap& ScoringFlags() {
  static const pga::FlagsMap flags =
      pga::Getflags("topic=temp,topictype=numeric,v1>100,sc>0.5~topic=city,topictype=string,v2=RED|BLUE,sc>0.5",
                    pga::kNoTopicId)
          .value;
  return flags;
}

void Message(std::string_view text) {
  auto object = entry::FirstJsonObject(text);
  if (!object.err) {
    (void)entry::BuildTrainingCsv(object.value, "12-14-2026");
    const an::Peers peers = an::parsejsonpeers(object.value, ScoringFlags());
    auto obs = an::parseanomalyjson(text, "fuzz");
    auto split = pga::checkanomalymap(obs.columns);
    auto groups = pga::Peergroupanalysis(split.numbers, split.texts, TrainingFlags());
    (void)an::NumericStreamsObject(TrainingFlags(), groups.numeric);
    (void)an::StringStreamsObject(TrainingFlags(), groups.words);
    auto results = pga::Checkanomaly(ScoringFlags(), split.numbers, split.texts, peers.numbers, peers.words);
    (void)an::RiskResultMessage({}, results, ScoringFlags());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = zoltfuzz::Text(data, size);
  platform::ConsoleCapture quiet;
  Message(text);
  const std::string unquoted = entry::UnquoteTopicFile(text);
  if (!unquoted.empty()) Message(unquoted);
  (void)entry::HtmlUnescape(text);
  return 0;
}
