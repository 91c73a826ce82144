#include "support/kafka_fixture.h"

#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "support/zolt_process.h"

extern char** environ;

namespace zolttest {

MockKafkaProcess::MockKafkaProcess(const std::vector<std::pair<std::string, int>>& topics, int brokers) {
  std::vector<std::string> args = {ZOLT_MOCK_KAFKA, "--brokers", std::to_string(brokers)};
  for (const auto& [name, parts] : topics) {
    args.push_back("--topic");
    args.push_back(name + ":" + std::to_string(parts));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(fds[0]);
    error_ = "cannot start " + args[0];
    return;
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (size_t nl = line.find('\n'); nl != std::string::npos)
    bootstrap_ = line.substr(0, nl);
  else
    error_ = "zolt_mock_kafka printed no bootstrap line";
}

MockKafkaProcess::~MockKafkaProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(50'000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

InProcessMockKafka::InProcessMockKafka(int brokers) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk_) return;
  mc_ = rd_kafka_mock_cluster_new(rk_, brokers);
  if (mc_) bootstrap_ = rd_kafka_mock_cluster_bootstraps(mc_);
}

InProcessMockKafka::~InProcessMockKafka() {
  if (mc_) rd_kafka_mock_cluster_destroy(mc_);
  if (rk_) rd_kafka_destroy(rk_);
}

bool InProcessMockKafka::CreateTopic(const std::string& name, int partitions) {
  return mc_ && rd_kafka_mock_topic_create(mc_, name.c_str(), partitions, 1) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

void InProcessMockKafka::SetBrokerDown(int broker_id) { rd_kafka_mock_broker_set_down(mc_, broker_id); }
void InProcessMockKafka::SetBrokerUp(int broker_id) { rd_kafka_mock_broker_set_up(mc_, broker_id); }

namespace {

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `where`: " -p <partition>", or the key option of keyed lines.
bool ProduceFile(const std::string& bootstrap, const std::string& topic, const std::string& where,
                 const std::string& text) {
  std::string dir = MakeTempDir("zolt-kcat-");
  WriteText(dir + "/in.txt", text);
  auto r = RunCommand("kcat -b " + Quote(bootstrap) + " -P -t " + Quote(topic) + where +
                      " -X message.max.bytes=3000000 -l " + Quote(dir + "/in.txt") + " 2>&1");
  RemoveTree(dir);
  return r.exit_status == 0;
}

}  // namespace

bool KcatProduce(const std::string& bootstrap, const std::string& topic, int partition,
                 const std::vector<std::string>& values) {
  std::string text;
  for (const auto& v : values) text += v + "\n";
  return ProduceFile(bootstrap, topic, " -p " + std::to_string(partition), text);
}

bool KcatProduceKeyed(const std::string& bootstrap, const std::string& topic,
                      const std::vector<std::pair<std::string, std::string>>& messages) {
  std::string text;
  for (const auto& [key, value] : messages) text += key + "|" + value + "\n";
  return ProduceFile(bootstrap, topic, " -K '|'", text);
}

bool KcatProduceNumbered(const std::string& bootstrap, const std::string& topic, int partition, int count,
                         const std::string& prefix, size_t pad_to) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string v = prefix + std::to_string(i);
    if (v.size() < pad_to) v += std::string(pad_to - v.size(), 'x');
    text += v + "\n";
  }
  return ProduceFile(bootstrap, topic, " -p " + std::to_string(partition), text);
}

std::vector<std::string> KcatRead(const std::string& bootstrap, const std::string& topic, int partition,
                                  long long offset) {
  auto r = RunCommand("kcat -b " + Quote(bootstrap) + " -C -t " + Quote(topic) + " -p " + std::to_string(partition) +
                      " -o " + std::to_string(offset) + " -e -q -f '%k|%s\\n' 2>/dev/null");
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace zolttest
