// /metrics against the built binary: the exposition text passes promtool's
// check, and a real Prometheus server on loopback scrapes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/zolt_process.h"

namespace {

using zolttest::HttpReply;
using zolttest::ZoltProcess;

// A started child process, stopped by its PID (SIGTERM, then SIGKILL).
class Child {
 public:
  // Everything the child needs is prepared before fork: between fork and exec
  // only calls that allocate nothing are made.
  Child(const std::string& dir, const std::vector<std::string>& argv) {
    // The log path and argv pointers are built before fork; the pointers stay valid because `argv`
    // outlives the exec.
    const std::string log = dir + "/child.log";
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // In the child, a failed chdir exits 126 and a failed exec 127; stdout and stderr go to
    // child.log so a failing test can print it.
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Sends SIGTERM, polls waitpid every 100 ms for up to 10 s, then kills and reaps with a blocking
  // wait; pid_ <= 0 covers a failed fork.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(Metrics, ExpositionPassesPromtoolAndCountsRequests) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  EXPECT_EQ(zolt.Get("/areyoubusy").status, 200);
  EXPECT_EQ(zolt.Get("/v2/health/live").status, 200);
  EXPECT_EQ(zolt.Get("/no/such/path").status, 404);
  HttpReply m = zolt.Get("/metrics");
  ASSERT_EQ(m.status, 200);
  // The Prometheus text exposition format, version 0.0.4.
  EXPECT_EQ(m.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Start-up waited for the service with one /areyoubusy of its own.
  for (const char* line : {"zolt_requests_total{endpoint=\"/areyoubusy\",code=\"200\"} 2\n",
                           "zolt_requests_total{endpoint=\"/v2/health/live\",code=\"200\"} 1\n",
                           "zolt_requests_total{endpoint=\"other\",code=\"404\"} 1\n",
                           "zolt_request_duration_seconds_count{endpoint=\"/areyoubusy\"} 2\n",
                           "zolt_requests_in_flight 1\n",  // the /metrics request itself
                           "# TYPE zolt_trainings_total counter\n", "# TYPE zolt_model_cache_hits_total counter\n",
                           "zolt_kafka_messages_produced_total 0\n", "# TYPE zolt_anomaly_requests_total counter\n",
                           "# TYPE zolt_process_start_time_seconds gauge\n", "zolt_build_info{version=\"",
                           "zolt_long_workers_busy 0\n", "zolt_long_requests_refused_total 0\n"}) {
    // Each expected line includes its value and trailing newline, so a count of 2 cannot match 20.
    EXPECT_NE(m.body.find(line), std::string::npos) << line << "\n" << m.body;
  }
  const std::string file = zolt.Path("metrics.txt");
  zolttest::WriteText(file, m.body);
  // promtool reads the exposition from stdin; the test wants exit status 0 and no output at all,
  // so any reported problem fails it.
  auto check = zolttest::RunCommand("promtool check metrics < " + file);
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");
}

TEST(Metrics, PrometheusScrapesTheServiceOverLoopback) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  ASSERT_EQ(zolt.Get("/areyoubusy").status, 200);
  const std::string dir = zolttest::MakeTempDir("zolt-prometheus-");
  const int port = zolttest::FreeLoopbackPort();
  // Scrapes the service every second under job name "zolt", the label the final check looks for in
  // the query result.
  zolttest::WriteText(dir + "/prometheus.yml", "global:\n  scrape_interval: 1s\nscrape_configs:\n"
                                               "  - job_name: zolt\n    scrape_interval: 1s\n"
                                               "    static_configs:\n      - targets: ['127.0.0.1:" +
                                                   std::to_string(zolt.Port()) + "']\n");
  std::string result;
  {
    // Prometheus keeps its data in the temporary folder and listens on a free loopback port; the
    // enclosing block stops it before its log is read and the folder removed.
    Child prometheus(dir, {"prometheus", "--config.file=prometheus.yml", "--storage.tsdb.path=data",
                           "--web.listen-address=127.0.0.1:" + std::to_string(port)});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Queries every 250 ms for up to 90 s and stops at the first reply holding a series labelled
    // with the /areyoubusy endpoint, which means at least one scrape landed.
    while (std::chrono::steady_clock::now() < deadline) {
      HttpReply q = zolttest::HttpGet(port, "/api/v1/query?query=zolt_requests_total", 5);
      if (q.status == 200 && q.body.find("\"endpoint\":\"/areyoubusy\"") != std::string::npos) {
        result = q.body;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  // Read only after the child is stopped, so the log is complete when the assertion below prints
  // it.
  const std::string log = zolttest::ReadText(dir + "/child.log");
  zolttest::RemoveTree(dir);
  ASSERT_NE(result, "") << "no scrape of zolt_requests_total within 90 s\n" << log;
  EXPECT_NE(result.find("\"__name__\":\"zolt_requests_total\""), std::string::npos) << result;
  EXPECT_NE(result.find("\"job\":\"zolt\""), std::string::npos) << result;
}

}  // namespace
