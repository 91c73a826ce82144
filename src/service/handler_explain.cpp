// GET /explain: a stored model as a formula, with its test scores, plot points
// and input importance (serving/explain).
#include "platform/form.h"
#include "service/routes.h"
#include "serving/explain.h"

namespace zolt::service {

void Endpoints::explain(const Request& req, Response& res) {
  std::string algokey;
  std::string algo;
  if (!platform::ParseRequest(req, res, {{"algokey", &algokey}, {"algo", &algo}})) return;
  // Like /algoinfo, the working directory's models folder and nothing else.
  auto reply = zolt::serving::explain::Explain("./models", algokey, algo);
  res.status = reply.status;
  res.SetHeader("Content-Type", "application/json");
  res.Write(reply.body);
}

}  // namespace zolt::service
