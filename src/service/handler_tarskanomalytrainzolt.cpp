// /tarskanomalytrainzolt: peer groups from a window of observations, published
// as a peer-group message.
#include "stream/anomaly_messages.h"
#include "service/routes.h"

namespace entry {

void CounterStore::tarskanomalytrainzolt(const Request& req, Response& res) {
  anomaly::RunTarskanomalytrainzolt(req, res, anomaly::KafkaAnomalyOps());
}

}  // namespace entry
