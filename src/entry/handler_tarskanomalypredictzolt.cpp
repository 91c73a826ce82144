// /tarskanomalypredictzolt: new observations scored against a peer-group
// message, published as a risk result message.
#include "entry/anomaly.h"
#include "entry/routes.h"

namespace entry {

void CounterStore::tarskanomalypredictzolt(const Request& req, Response& res) {
  anomaly::RunTarskanomalypredictzolt(req, res, anomaly::KafkaAnomalyOps());
}

}  // namespace entry
