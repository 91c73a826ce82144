// /tarskanomalypredictzolt: new observations scored against a peer-group
// message, published as a risk result message.
#include "stream/anomaly_messages.h"
#include "service/metrics.h"
#include "service/routes.h"

namespace zolt::service {

void Endpoints::tarskanomalypredictzolt(const Request& req, Response& res) {
  stream::anomalies::RunTarskanomalypredictzolt(req, res, stream::anomalies::KafkaAnomalyOps());
  CountAnomalyRequest(AnomalyEndpoint::kPredict, res);
}

}  // namespace zolt::service
