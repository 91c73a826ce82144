// Continuous anomaly scoring on Kafka consumer groups:
//   POST   /anomaly/subscriptions        the form (stream/subscriptions.h) -> {"id",...}
//   GET    /anomaly/subscriptions        {"subscriptions":[...]} with lag and counts
//   GET    /anomaly/subscriptions/<id>   one subscription
//   DELETE /anomaly/subscriptions/<id>   stops it (leaving its group) and forgets it
// Replies are JSON with the CORS headers.
#include <string>

#include "platform/consolelog.h"
#include "platform/form.h"
#include "platform/jsonw.h"
#include "service/routes.h"
#include "store/settings.h"
#include "stream/subscriptions.h"

namespace zolt::service {
namespace {

using platform::Json;
namespace subscriptions = stream::subscriptions;

// Path of the collection; the id route's id is whatever follows this prefix and one slash.
constexpr std::string_view kPath = "/anomaly/subscriptions";

// Every reply, errors included, passes through here, so each carries the CORS headers and the JSON
// content type.
void Reply(Response& res, int status, const std::string& json) {
  platform::setCors(res);
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.Write(json);
}

// Errors are sent as {"ERROR": text} with the given status.
void ReplyError(Response& res, int status, const std::string& text) {
  Json j = Json::object();
  j["ERROR"] = text;
  Reply(res, status, platform::JsonCompact(j));
}

}  // namespace

void Endpoints::anomalysubscriptions(const Request& req, Response& res) {
  platform::LogDebug(platform::Level::Info, platform::Stamp::Long, "anomalysubscriptions");
  // GET returns the list as List builds it; any method other than GET or POST gets 405 below.
  if (req.method == "GET") return Reply(res, 200, platform::JsonCompact(subscriptions::Subscriptions().List()));
  if (req.method != "POST") {
    res.SetHeader("Allow", "GET, POST");
    return ReplyError(res, 405, "ZOLT list subscriptions with GET, create one with POST");
  }
  subscriptions::SubscriptionRequest form;
  // Returns at once when ParseRequest refuses the form.
  if (!platform::ParseRequest(req, res, subscriptions::SubscriptionRequestFields(form))) return;
  store::Busy() = 1;
  // Create's status and reply text are passed through unchanged.
  const auto created = subscriptions::Subscriptions().Create(form);
  Reply(res, created.status, created.reply);
}

void Endpoints::anomalysubscription(const Request& req, Response& res) {
  // The +1 skips the slash after the prefix, so "/anomaly/subscriptions/abc" yields "abc".
  const std::string id = req.path.substr(kPath.size() + 1);
  // An empty id or a deeper path such as "a/b" is not a subscription.
  if (id.empty() || id.find('/') != std::string::npos) return ReplyError(res, 404, "ZOLT no such subscription path");
  if (req.method == "DELETE") {
    if (!subscriptions::Subscriptions().Remove(id)) return ReplyError(res, 404, "ZOLT no subscription " + id);
    Json j = Json::object();
    j["id"] = id;
    j["state"] = "deleted";
    return Reply(res, 200, platform::JsonCompact(j));
  }
  if (req.method != "GET") {
    res.SetHeader("Allow", "GET, DELETE");
    return ReplyError(res, 405, "ZOLT read a subscription with GET, stop it with DELETE");
  }
  // One subscription is found by scanning the full list for a matching "id" member.
  const Json listed = subscriptions::Subscriptions().List();
  for (const Json& s : listed["subscriptions"])
    if (s["id"] == id) return Reply(res, 200, platform::JsonCompact(s));
  // Reached when no listed subscription has this id.
  ReplyError(res, 404, "ZOLT no subscription " + id);
}

}  // namespace zolt::service
