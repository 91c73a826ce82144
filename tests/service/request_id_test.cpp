// X-Request-Id against the built binary: every reply carries one (the
// caller's when sane), and the lines printed while serving a request reach the
// request log behind its id while standard output stays as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

#include "support/zolt_process.h"

namespace {

using zolttest::HttpReply;
using zolttest::ZoltProcess;

class RequestId : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zolt_ = new ZoltProcess(); }
  static void TearDownTestSuite() {
    delete zolt_;
    zolt_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(zolt_->Started()) << zolt_->StartError(); }
  static HttpReply Get(const std::string& target, const std::string& id) {
    std::multimap<std::string, std::string> h;
    if (!id.empty()) h.emplace("X-Request-Id", id);
    return zolttest::HttpGetWith(zolt_->Port(), target, h);
  }
  static ZoltProcess* zolt_;
};

ZoltProcess* RequestId::zolt_ = nullptr;

TEST_F(RequestId, EveryReplyCarriesTheCallersSaneIdOrANewOne) {
  const std::regex made("[0-9a-f]{32}");
  struct Case {
    std::string target;
    std::string sent;
    bool kept;
  };
  const Case cases[] = {
      {"/areyoubusy", "", false},
      {"/areyoubusy", "abc-123_X.y:z", true},
      {"/no/such/path", "trace-404", true},
      {"/v2/models/none_json", "trace-v2", true},
      {"/areyoubusy", std::string(129, 'a'), false},
      {"/areyoubusy", "has space", false},
      {"/areyoubusy", "semi;colon", false},
  };
  std::string previous;
  for (const Case& c : cases) {
    HttpReply r = Get(c.target, c.sent);
    ASSERT_NE(r.status, 0) << r.error;
    const std::string id = r.Header("X-Request-Id");
    if (c.kept) {
      EXPECT_EQ(id, c.sent);
    } else {
      EXPECT_TRUE(std::regex_match(id, made)) << id;
      EXPECT_NE(id, previous);
      previous = id;
    }
  }
  // The server's own refusals carry one too.
  HttpReply big = zolttest::HttpPost(zolt_->Port(), "/plexapredict", std::string(2 << 20, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(std::regex_match(big.Header("X-Request-Id"), made)) << big.Header("X-Request-Id");
}

TEST_F(RequestId, LinesOfARequestReachTheRequestLogBehindItsId) {
  const std::string target = "/plexapredict?algokey=gone_json&inputdata=1&islogistic=1&fullpathtomodels=./models";
  const size_t mark = zolt_->Stdout().size();
  HttpReply r = Get(target, "req-42");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-Request-Id"), "req-42");
  std::string console;
  std::string log;
  for (int i = 0; i < 50; ++i) {  // the console is flushed within a few milliseconds
    console = zolt_->Stdout().substr(mark);
    log = zolttest::ReadText(zolt_->Path("zoltlogs/requests.txt"));
    if (log.find("req-42 ") != std::string::npos) break;
    usleep(20000);
  }
  // Standard output keeps the line as it always was...
  const std::string line = "INFO [readinfoalgoplexa Root path=./models]\n";
  EXPECT_NE(console.find(line), std::string::npos) << console;
  EXPECT_EQ(console.find("req-42"), std::string::npos) << console;
  // ...and the request log has it behind the id.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)req-42 \[[^\]]+\] INFO \[readinfoalgoplexa Root path=\./models\]\n)")))
      << log;
}

}  // namespace
