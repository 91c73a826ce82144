// Every file a request names is read by the one bounded reader: a FIFO, a
// device or an endless file at any request-named path gets its answer at once
// (no hang, no flood of memory), and the service goes on answering.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/zolt_process.h"

namespace {

using zolttest::ZoltProcess;

struct Case {
  std::string endpoint, key;
  std::vector<std::pair<std::string, std::string>> fields;  // the rest of the request
};

TEST(RequestPaths, SpecialFilesAtEveryRequestNamedPathAreRefusedAtOnce) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  ASSERT_EQ(::mkfifo(zolt.Path("fifo").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> stream = {
      {"produceto", "out"}, {"companyname", "Acme"}, {"consumerid", "c1"}, {"producerid", "p1"},
      {"consumefrom", "in"}, {"topicid", "7"}};
  // The paths read before any Kafka step (the topic-id files and credentials
  // go through the same reader; its own test covers every kind).
  const Case cases[] = {
      {"/training", "csvfile", {{"depvar", "y"}}},
      {"/tarsktraining", "tarskconfigfile", stream},
      {"/tarskanomalytrainzolt", "tarskconfigfile", stream},
      {"/tarskanomalypredictzolt", "tarskconfigfile", stream},
  };
  for (const Case& c : cases) {
    for (const std::string& special : {std::string("/dev/zero"), std::string("/dev/urandom"), zolt.Path("fifo")}) {
      SCOPED_TRACE(c.endpoint + " " + c.key + "=" + special);
      auto fields = c.fields;
      fields.emplace_back(c.key, special);
      const auto start = std::chrono::steady_clock::now();
      auto r = zolt.PostForm(c.endpoint, fields, 60);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GT(r.status, 0) << "no reply";
      EXPECT_LT(took, std::chrono::seconds(30));
      EXPECT_NE(zolt.Stdout().find("read " + special + ": not a regular file"), std::string::npos)
          << zolt.Stdout().substr(zolt.Stdout().size() > 4000 ? zolt.Stdout().size() - 4000 : 0);
    }
  }
  EXPECT_EQ(zolt.Get("/areyoubusy", 10).status, 200);
}

}  // namespace
