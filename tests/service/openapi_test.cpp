// /openapi.json against the built binary, validated by a real OpenAPI 3.1
// validator (@readme/openapi-parser under Node.js, installed into
// tests/support/openapi by scripts/deps.sh --tests).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/jsonw.h"
#include "service/routes.h"
#include "support/zolt_process.h"

namespace {

using namespace zolt;
using zolttest::ZoltProcess;

// ZOLT_SOURCE_DIR is a compile-time definition, so the checker path does not depend on the test's
// working directory.
const std::string kChecker = std::string(ZOLT_SOURCE_DIR) + "/tests/support/openapi";

TEST(OpenApi, DocumentIsValidOpenApi31AndNamesEveryRoute) {
  struct stat st {};
  // Fails at once with an install hint when the parser package directory does not exist.
  ASSERT_EQ(::stat((kChecker + "/node_modules/@readme/openapi-parser").c_str(), &st), 0)
      << "the validator is not installed: run scripts/deps.sh --tests";
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  auto r = zolt.Get("/openapi.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  const std::string file = zolt.Path("openapi.json");
  zolttest::WriteText(file, r.body);
  auto check = zolttest::RunCommand("node " + kChecker + "/validate.mjs " + file);
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  // validate.mjs must exit 0 and print exactly "valid 3.1.0" for the served document.
  EXPECT_EQ(check.out, "valid 3.1.0\n") << check.err;

  platform::Json doc;
  ASSERT_TRUE(platform::JsonParse(r.body, doc));
  // Every route must appear under paths. Prefix routes get a template segment chosen by prefix,
  // with "{model}" as the fallback.
  for (const service::Route& route : service::RouteTable()) {
    std::string path(route.path);
    if (route.match == service::Match::kPrefix)
      path += path == "/jobs/" ? "{job}" : path == "/ui/" ? "{file}" : path == "/anomaly/subscriptions/" ? "{id}" : "{model}";
    EXPECT_TRUE(doc["paths"].contains(path)) << path;
  }

  // The validator refuses a broken document (a response without a description).
  doc["paths"]["/v2"]["get"]["responses"]["200"].erase("description");
  // Rewriting the edited document proves the validator itself rejects bad input, so the earlier
  // pass is not vacuous.
  zolttest::WriteText(file, platform::JsonCompact(doc));
  auto broken = zolttest::RunCommand("node " + kChecker + "/validate.mjs " + file);
  EXPECT_NE(broken.exit_status, 0) << broken.out;
}

}  // namespace
