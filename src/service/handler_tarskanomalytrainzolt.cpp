// /tarskanomalytrainzolt: peer groups from a window of observations, published
// as a peer-group message.
#include "stream/anomaly_messages.h"
#include "service/metrics.h"
#include "service/routes.h"

namespace zolt::service {

void Endpoints::tarskanomalytrainzolt(const Request& req, Response& res) {
  stream::anomalies::RunTarskanomalytrainzolt(req, res, stream::anomalies::KafkaAnomalyOps());
  CountAnomalyRequest(AnomalyEndpoint::kTrain, res);
}

}  // namespace zolt::service
