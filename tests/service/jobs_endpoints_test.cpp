// Training jobs end to end: the built service on loopback runs trainings in the
// background; the tests follow their progress, cancel them, kill the service
// under one and fill the queue. A synchronous training whose caller hangs up
// is cancelled the same way when the service is set to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "platform/crypto.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

using zolttest::ZoltProcess;
using Clock = std::chrono::steady_clock;

// Rows of ten features whose target is a smooth function of them: every family
// finds something, and the genetic-programming searches take their time.
std::string WideCsv(int rows, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 10);
  std::string csv = "Id,F0,F1,F2,F3,F4,F5,F6,F7,F8,F9,Y\n";
  for (int i = 0; i < rows; ++i) {
    double f[10], y = 5;
    for (double& v : f) v = u(rng);
    for (int k = 0; k < 10; ++k) y += (k % 3 + 1) * f[k] + 0.1 * f[k] * f[(k + 1) % 10];
    csv += "r" + std::to_string(i);
    for (double v : f) csv += "," + platform::Fixed(v, 3);
    csv += "," + platform::Fixed(y, 3) + "\n";
  }
  return csv;
}

// Id, P, Q, Churn: churn 1 when P + 2 Q is large.
std::string ChurnCsv(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> p(0, 100), q(0, 40);
  std::string csv = "Id,P,Q,Churn\n";
  for (int i = 0; i < n; ++i) {
    int vp = p(rng), vq = q(rng);
    csv += "c" + std::to_string(i) + "," + std::to_string(vp) + "," + std::to_string(vq) + "," +
           (vp + 2 * vq > 90 ? "1" : "0") + "\n";
  }
  return csv;
}

platform::Json Parse(const std::string& text) {
  platform::Json j;
  if (!platform::JsonParse(text, j)) return platform::Json();
  return j;
}

// Every file of a folder tree with the MD5 of its bytes.
std::map<std::string, std::string> Hashes(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out[std::filesystem::relative(e.path(), dir).string()] = platform::Md5Hex(zolttest::ReadText(e.path().string()));
  return out;
}

std::string Start(const ZoltProcess& zolt, const std::vector<std::pair<std::string, std::string>>& form,
                  int* status = nullptr) {
  auto r = zolt.PostForm("/jobs/training", form);
  if (status) *status = r.status;
  auto j = Parse(r.body);
  return j.is_object() && j.contains("job") ? j["job"].get<std::string>() : "";
}

platform::Json Job(const ZoltProcess& zolt, const std::string& id) { return Parse(zolt.Get("/jobs/" + id).body); }

// Polls the job until `done` holds or `limit` passes; the last description.
template <typename Done>
platform::Json WaitFor(const ZoltProcess& zolt, const std::string& id, Done done,
                       std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto end = Clock::now() + limit;
  platform::Json j = Job(zolt, id);
  while (!done(j) && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    j = Job(zolt, id);
  }
  return j;
}

bool InState(const platform::Json& j, const char* state) { return j.is_object() && j["state"] == state; }

int Delete(const ZoltProcess& zolt, const std::string& target) {
  httplib::Client c("127.0.0.1", zolt.Port());
  auto r = c.Delete(target.c_str());
  return r ? r->status : 0;
}

const std::vector<std::pair<std::string, std::string>> kLongTraining = {
    {"csvfile", "wide.csv"}, {"depvar", "Y"}, {"modelruns", "40"}};

TEST(TrainingJobs, ProgressGrowsAndACancelLeavesTheModelsFolderAsItWas) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  zolttest::WriteText(zolt.Path("wide.csv"), WideCsv(20000, 5));
  // A first, short training leaves files that the long one would replace.
  ASSERT_EQ(zolt.PostForm("/training", {{"csvfile", "wide.csv"}, {"depvar", "Y"}, {"modelruns", "1"}}).status, 200);
  const auto before = Hashes(zolt.Path("models"));
  ASSERT_FALSE(before.empty());

  int status = 0;
  const std::string id = Start(zolt, kLongTraining, &status);
  ASSERT_EQ(status, 202);
  ASSERT_FALSE(id.empty());
  auto first = WaitFor(zolt, id, [](const platform::Json& j) { return j["progress"].get<double>() > 0; });
  ASSERT_TRUE(InState(first, "running")) << first.dump();
  auto later = WaitFor(zolt, id, [&](const platform::Json& j) {
    return j["progress"].get<double>() > first["progress"].get<double>();
  });
  EXPECT_GT(later["progress"].get<double>(), first["progress"].get<double>()) << later.dump();
  EXPECT_TRUE(later["stage"].is_object()) << later.dump();

  const auto asked = Clock::now();
  ASSERT_EQ(zolt.PostForm("/jobs/" + id + "/cancel", std::vector<std::pair<std::string, std::string>>{}).status, 200);
  auto ended = WaitFor(zolt, id, [](const platform::Json& j) { return InState(j, "cancelled"); }, std::chrono::seconds(2));
  EXPECT_TRUE(InState(ended, "cancelled")) << ended.dump();
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
  EXPECT_EQ(Hashes(zolt.Path("models")), before);
  // A second cancel finds it ended.
  EXPECT_EQ(Delete(zolt, "/jobs/" + id), 409);
}

TEST(TrainingJobs, AJobOfAKilledServiceReadsInterruptedAfterTheRestart) {
  const std::string dir = zolttest::MakeTempDir();
  std::string id;
  {
    ZoltProcess::Options o;
    o.workdir = dir;
    ZoltProcess zolt(o);
    ASSERT_TRUE(zolt.Started()) << zolt.StartError();
    zolttest::WriteText(zolt.Path("wide.csv"), WideCsv(20000, 6));
    id = Start(zolt, kLongTraining);
    ASSERT_FALSE(id.empty());
    auto running = WaitFor(zolt, id, [](const platform::Json& j) { return InState(j, "running"); });
    ASSERT_TRUE(InState(running, "running")) << running.dump();
    ASSERT_EQ(::kill(zolt.Pid(), SIGKILL), 0);
    while (zolt.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ZoltProcess::Options o;
  o.workdir = dir;
  o.create_models = false;
  ZoltProcess again(o);
  ASSERT_TRUE(again.Started()) << again.StartError();
  auto j = Job(again, id);
  EXPECT_TRUE(InState(j, "interrupted")) << j.dump();
  auto list = Parse(again.Get("/jobs").body);
  ASSERT_TRUE(list["jobs"].is_array()) << list.dump();
  ASSERT_FALSE(list["jobs"].empty());
  EXPECT_EQ(list["jobs"][0]["job"], id);
  zolttest::RemoveTree(dir);
}

TEST(TrainingJobs, PastTheQueueAJobIsRefusedWith503) {
  ZoltProcess::Options o;
  o.env = {{"ZOLT_JOB_RUNNERS", "1"}, {"ZOLT_JOB_QUEUE", "1"}};
  ZoltProcess zolt(o);
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  zolttest::WriteText(zolt.Path("wide.csv"), WideCsv(20000, 7));
  int status = 0;
  const std::string running = Start(zolt, kLongTraining, &status);
  ASSERT_EQ(status, 202);
  WaitFor(zolt, running, [](const platform::Json& j) { return InState(j, "running"); });
  const std::string waiting = Start(zolt, kLongTraining, &status);
  ASSERT_EQ(status, 202);
  EXPECT_TRUE(InState(Job(zolt, waiting), "queued"));
  auto refused = zolt.PostForm("/jobs/training", kLongTraining);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("queue"), std::string::npos) << refused.body;
  // A queued job is cancelled at once, a running one at its next boundary.
  EXPECT_EQ(Delete(zolt, "/jobs/" + waiting), 200);
  EXPECT_TRUE(InState(Job(zolt, waiting), "cancelled"));
  EXPECT_EQ(Delete(zolt, "/jobs/" + running), 200);
  EXPECT_TRUE(InState(WaitFor(zolt, running, [](const platform::Json& j) { return InState(j, "cancelled"); }),
                      "cancelled"));
}

// The record of a finished job is what /training replies for the same form:
// the same members in the same order with the same values, apart from what
// the random search decides (accuracy, estimates) and the creation time. The
// service has no seed to make two searches alike.
TEST(TrainingJobs, AFinishedJobHoldsTheRecordOfTraining) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  zolttest::WriteText(zolt.Path("churn.csv"), ChurnCsv(300, 3));
  const std::vector<std::pair<std::string, std::string>> form = {
      {"csvfile", "churn.csv"}, {"depvar", "Churn"}, {"modelruns", "3"}, {"classify", "1"}};
  auto sync = zolt.PostForm("/training", form);
  ASSERT_EQ(sync.status, 200);
  platform::Json want = Parse(sync.body.substr(sync.body.find('\n') + 1));
  ASSERT_TRUE(want.is_object()) << sync.body;

  const std::string id = Start(zolt, form);
  auto done = WaitFor(zolt, id, [](const platform::Json& j) { return InState(j, "succeeded"); });
  ASSERT_TRUE(InState(done, "succeeded")) << done.dump();
  platform::Json got = done["record"];
  ASSERT_TRUE(got.is_object()) << done.dump();
  EXPECT_EQ(got, Parse(zolttest::ReadText(zolt.Path("models/churn_json_.info"))));
  for (const char* searched : {"Created", "Forecastaccuracy", "ParameterEstimates"}) {
    got.erase(searched);
    want.erase(searched);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(done["progress"], 1.0);
  EXPECT_EQ(done["leaderboard"].size(), 3u);  // the three classification families
  EXPECT_EQ(done["request"]["Filename"], "churn.csv");
}

// ---- a synchronous training whose caller hangs up ----------------------------------

// A raw loopback connection: the test decides when it closes.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Close();
    const timeval patience{300, 0};  // a reply that never comes fails the test instead of hanging it
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool Send(const std::string& text) const {
    return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything the server sends until it closes the connection.
  std::string ReadToEnd() const {
    std::string in;
    char buf[65536];
    ssize_t n;
    while (fd_ >= 0 && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
    return in;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string TrainingRequest(const std::vector<std::pair<std::string, std::string>>& form) {
  const std::string body = zolttest::FormEncode(form);
  return "POST /training HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Waits until the console shows `part` at least `times` times, or `limit` passes.
bool ConsoleShows(const ZoltProcess& zolt, const std::string& part, size_t times = 1,
                  std::chrono::seconds limit = std::chrono::seconds(300)) {
  const auto end = Clock::now() + limit;
  while (Count(zolt.Stdout(), part) < times) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// Sends a long training on a connection of its own, waits until it is
// searching (one more progress line than `lines_before`), and hangs up.
void HangUpDuringTraining(const ZoltProcess& zolt, const std::vector<std::pair<std::string, std::string>>& form) {
  const size_t lines_before = Count(zolt.Stdout(), "Training progress - ");
  RawClient caller(zolt.Port());
  ASSERT_TRUE(caller.Send(TrainingRequest(form)));
  ASSERT_TRUE(ConsoleShows(zolt, "Training progress - ", lines_before + 1));
  caller.Close();
}

constexpr const char* kHangUpLine = "training cancelled: the client closed the connection";

// A request's console output is bounded (4 MiB by default), and a training's
// data dumps would crowd out the lines the tests wait for: no debug lines,
// a higher bound.
ZoltProcess::Options Quiet() {
  ZoltProcess::Options o;
  o.zolt_env = "TARSKDEBUG=0\n";
  o.env = {{"ZOLT_CONSOLE_REQUEST_BYTES", "268435456"}};
  return o;
}

TEST(TrainingHangUp, WithTheSettingTheTrainingIsCancelledAndAWaitingRequestIsNoHangUp) {
  ZoltProcess::Options o = Quiet();
  o.env["ZOLT_CANCEL_ON_DISCONNECT"] = "1";
  ZoltProcess zolt(o);
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  zolttest::WriteText(zolt.Path("wide.csv"), WideCsv(1000, 8));

  // A request pipelined behind the training waits in the connection: the
  // training still runs to its end, and both are answered in order.
  {
    RawClient caller(zolt.Port());
    ASSERT_TRUE(caller.Send(TrainingRequest({{"csvfile", "wide.csv"}, {"depvar", "Y"}, {"modelruns", "1"}}) +
                            "GET /areyoubusy HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string replies = caller.ReadToEnd();
    ASSERT_EQ(Count(replies, "HTTP/1.1 200 OK"), 2u) << replies;
    EXPECT_NE(replies.find("\"Algokey\""), std::string::npos) << replies;
    EXPECT_LT(replies.find("\"Algokey\""), replies.rfind("HTTP/1.1 200 OK"));
  }
  const auto before = Hashes(zolt.Path("models"));
  ASSERT_EQ(before.count("wide_json_.info"), 1u);

  ASSERT_NO_FATAL_FAILURE(HangUpDuringTraining(zolt, kLongTraining));
  ASSERT_TRUE(ConsoleShows(zolt, kHangUpLine, 1, std::chrono::seconds(30)));
  EXPECT_NE(zolt.Stdout().find("doallxptraining - Training cancelled"), std::string::npos);
  EXPECT_EQ(Hashes(zolt.Path("models")), before);
  EXPECT_EQ(zolt.Get("/areyoubusy").status, 200);  // the service goes on
}

TEST(TrainingHangUp, WithoutTheSettingTheTrainingRunsToItsEnd) {
  ZoltProcess zolt(Quiet());
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  zolttest::WriteText(zolt.Path("wide.csv"), WideCsv(5000, 9));
  const std::vector<std::pair<std::string, std::string>> form = {
      {"csvfile", "wide.csv"}, {"depvar", "Y"}, {"modelruns", "2"}};
  ASSERT_NO_FATAL_FAILURE(HangUpDuringTraining(zolt, form));
  const auto end = Clock::now() + std::chrono::seconds(300);
  while (!std::filesystem::exists(zolt.Path("models/wide_json_.info")) && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(std::filesystem::exists(zolt.Path("models/wide_json_.info")));
  EXPECT_EQ(zolt.Stdout().find("Training cancelled"), std::string::npos);
  EXPECT_EQ(zolt.Stdout().find(kHangUpLine), std::string::npos);
}

TEST(TrainingJobs, UnknownJobsAndBadFormsAreRefused) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  EXPECT_EQ(zolt.Get("/jobs/0123456789abcdef").status, 404);
  EXPECT_EQ(Delete(zolt, "/jobs/0123456789abcdef"), 404);
  auto bad = zolt.PostForm("/jobs/training", {{"csvfile", "x.csv"}, {"modelruns", "abc"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("abc"), std::string::npos);
  EXPECT_EQ(Parse(zolt.Get("/jobs").body)["jobs"], platform::Json::array());
}

}  // namespace
