// /tarsktraining: the flow lives in stream/training_run.cpp; the endpoint only
// hands the request to it with the Kafka operations.
#include "service/routes.h"
#include "stream/training_flow.h"

namespace zolt::service {

void Endpoints::tarsktraining(const Request& req, Response& res) {
  static const stream::StreamTrainingOps ops = stream::KafkaStreamTrainingOps();
  stream::RunTarskTraining(req, res, ops);
}

}  // namespace zolt::service
