// /tarskanomalypredictzolt: new observations scored against a peer-group
// message, published as a risk result message.
#include "stream/anomaly_messages.h"
#include "service/routes.h"

namespace entry {

void CounterStore::tarskanomalypredictzolt(const Request& req, Response& res) {
  anomaly::RunTarskanomalypredictzolt(req, res, anomaly::KafkaAnomalyOps());
}

}  // namespace entry
