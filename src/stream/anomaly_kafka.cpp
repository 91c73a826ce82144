// The anomaly endpoints' stream operations on a Kafka cluster.
#include <climits>

#include "stream/anomaly_messages.h"
#include "stream/partition_reads.h"
#include "stream/kafka_settings.h"
#include "stream/kafka/client.h"
#include "store/settings.h"

namespace zolt::stream::anomalies {
namespace {

int Narrow(long long v) { return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// The settings step; without `servers` the process-wide broker list and log topic
// keep the values they had before this request (the request names its brokers).
StreamSettings Refresh(const std::string& tarskconfigfile, long long enabletls, bool servers) {
  const auto before = store::CurrentSettings();
  auto now = RefreshStreamSettings(tarskconfigfile, Narrow(enabletls));
  if (!servers)
    now = store::UpdateSettings([&](store::Settings& s) {
      s.KAFKA_CONNECT_BOOTSTRAP_SERVERS = before->KAFKA_CONNECT_BOOTSTRAP_SERVERS;
      s.LOGSTREAMTOPIC = before->LOGSTREAMTOPIC;
    });
  return {now->KAFKA_CONNECT_BOOTSTRAP_SERVERS, now->LOGSTREAMTOPIC, now->Mainproducerconfig};
}

}  // namespace

AnomalyStreamOps KafkaAnomalyOps() {
  AnomalyStreamOps ops;
  ops.refreshsettings = Refresh;
  ops.loadsecurity = [](const std::string& handler, const std::string& tarskconfigfile, long long enabletls) {
    return LoadTarskSecurity(handler, tarskconfigfile, Narrow(enabletls)).ok;
  };
  // One bounded metadata request stands for the client and consumer that were
  // opened here only to prove the cluster answers.
  ops.checkcluster = [](const std::string& cluster, long long enabletls) {
    return getClient(cluster, Narrow(enabletls)).err;
  };
  ops.consume = [](const ConsumeArgs& a) {
    return ReadPartitions(Narrow(a.numpartitions), Narrow(a.enabletls), a.offset, a.cluster, a.topic,
                                a.consumerid, Narrow(a.partition), "", a.comingfrom, a.topicid)
        .text;
  };
  // Sending and message keys are those of stream training.
  const StreamTrainingOps shared = KafkaStreamTrainingOps();
  ops.produce = shared.produce;
  ops.newkey = shared.newkey;
  return ops;
}

}  // namespace zolt::stream::anomalies
