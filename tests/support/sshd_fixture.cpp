#include "support/sshd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace testsupport {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSshd = "/usr/sbin/sshd";  // absolute: sshd re-executes itself
constexpr const char* kUserPrefix = "zsftp";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string RandomText(size_t n) {
  static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(kChars[rd() % (sizeof kChars - 1)]);
  return s;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on 127.0.0.1 with a kernel-chosen port.
int ListenAny(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs a user-database command, retrying while another process holds the
// password-file lock.
CommandResult RunUserCommand(const std::vector<std::string>& argv, const std::string& input = "") {
  CommandResult r;
  for (int attempt = 0; attempt < 40; ++attempt) {
    r = RunCommand(argv, input);
    if (r.status == 0 || r.output.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return r;
}

// Removes users left behind by test processes that died before cleaning up.
void RemoveStaleUsers() {
  std::ifstream in("/etc/passwd");
  std::string line;
  std::vector<std::pair<std::string, std::string>> stale;  // user, fixture folder
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ':');) fields.push_back(f);
    if (fields.size() < 6) continue;
    const std::string& name = fields[0];
    if (name.rfind(kUserPrefix, 0) != 0) continue;
    std::string digits = name.substr(std::strlen(kUserPrefix));
    digits = digits.substr(0, digits.find('n'));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t owner = static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
    if (::kill(owner, 0) != 0 && errno == ESRCH) stale.emplace_back(name, fs::path(fields[5]).parent_path());
  }
  for (const auto& [name, folder] : stale) {
    RunUserCommand({"/usr/sbin/userdel", "-f", "-r", name});
    std::error_code ec;
    if (folder.rfind("/tmp/zolt-sshd-", 0) == 0) fs::remove_all(folder, ec);
  }
  // Fixture folders are named /tmp/zolt-sshd-<pid>-XXXXXX.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    std::string base = e.path().filename().string();
    if (base.rfind("zolt-sshd-", 0) != 0) continue;
    std::string digits = base.substr(10, base.find('-', 10) - 10);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t owner = static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
    if (::kill(owner, 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
  }
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input) {
  CommandResult r;
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return r;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc == 0) {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(in_pipe[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(in_pipe[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  if (rc != 0) {
    r.output += std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int FreePort() {
  int port = 0;
  int fd = ListenAny(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

std::unique_ptr<SshdFixture> SshdFixture::Start(std::string* error) {
  static std::atomic<int> counter{0};
  std::unique_ptr<SshdFixture> f(new SshdFixture());
  auto fail = [&](const std::string& why) {
    *error = why;
    return nullptr;
  };
  if (::geteuid() != 0) return fail("the sshd fixture needs root (to create a throwaway user)");
  if (::access(kSshd, X_OK) != 0) return fail(std::string(kSshd) + " is missing (package openssh-server)");
  RemoveStaleUsers();

  std::string tmpl = "/tmp/zolt-sshd-" + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  f->dir_ = tmpl;
  ::chmod(tmpl.c_str(), 0711);  // the user must reach its home below it
  f->home_ = f->dir_ + "/home";
  f->user_ = kUserPrefix + std::to_string(::getpid()) + "n" + std::to_string(counter++);
  f->password_ = "Pw-" + RandomText(20);

  ::mkdir("/run/sshd", 0755);  // sshd's compiled-in privilege-separation folder
  for (const char* key : {"hostkey", "otherkey"}) {
    auto r = RunCommand(
        {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "zolt-test", "-f", f->dir_ + "/" + key});
    if (r.status != 0) return fail("ssh-keygen: " + r.output);
  }
  auto pubkey = [&](const char* key) {
    std::string pub = Trim(ReadAll(f->dir_ + "/" + key + ".pub"));
    size_t second = pub.find(' ', pub.find(' ') + 1);
    return pub.substr(0, second);
  };
  f->hostkey_pub_ = pubkey("hostkey");
  f->otherkey_pub_ = pubkey("otherkey");

  auto add = RunUserCommand({"/usr/sbin/useradd", "-m", "-d", f->home_, "-s", "/usr/sbin/nologin", f->user_});
  if (add.status != 0) return fail("useradd: " + add.output);
  f->user_created_ = true;
  auto pw = RunUserCommand({"/usr/sbin/chpasswd"}, f->user_ + ":" + f->password_ + "\n");
  if (pw.status != 0) return fail("chpasswd: " + pw.output);

  for (int attempt = 0; attempt < 5; ++attempt) {
    if (f->Launch(error)) return f;
  }
  return nullptr;
}

bool SshdFixture::Launch(std::string* error) {
  port_ = FreePort();
  const std::string config = dir_ + "/sshd_config";
  std::ofstream(config) << "Port " << port_ << "\n"
                        << "ListenAddress 127.0.0.1\n"
                        << "HostKey " << dir_ << "/hostkey\n"
                        << "PidFile " << dir_ << "/sshd.pid\n"
                        << "PasswordAuthentication yes\n"
                        << "KbdInteractiveAuthentication no\n"
                        << "PubkeyAuthentication no\n"
                        << "PermitRootLogin no\n"
                        << "UsePAM no\n"
                        << "AllowUsers " << user_ << "\n"
                        << "AuthorizedKeysFile none\n"
                        << "Subsystem sftp internal-sftp\n"
                        << "LogLevel VERBOSE\n";
  const std::string log = dir_ + "/sshd.log";
  int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int nullfd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Dies with the test process even if it never reaches the destructor.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(nullfd, 0);
    ::dup2(nullfd, 1);
    ::dup2(logfd, 2);
    const char* argv[] = {kSshd, "-D", "-e", "-f", config.c_str(), nullptr};
    ::execv(kSshd, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(logfd);
  ::close(nullfd);
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "sshd exited at start: " + ReadAll(log);
      return false;
    }
    int fd = ConnectLoopback(port_);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "sshd did not listen within 10 s: " + ReadAll(log);
  return false;
}

SshdFixture::~SshdFixture() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (user_created_) RunUserCommand({"/usr/sbin/userdel", "-f", "-r", user_});
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string SshdFixture::HostKeyEntry(int port) const {
  return "[127.0.0.1]:" + std::to_string(port != 0 ? port : port_) + " " + hostkey_pub_;
}

std::string SshdFixture::ForeignKeyEntry(int port) const {
  return "[127.0.0.1]:" + std::to_string(port != 0 ? port : port_) + " " + otherkey_pub_;
}

std::string SshdFixture::WriteFile(const std::string& name, const std::string& content) const {
  std::string path = dir_ + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

std::string SshdFixture::MakeRemoteRoot(const std::string& name, const std::vector<std::string>& subfolders) const {
  std::string root = home_ + "/" + name;
  RunCommand({"/usr/bin/install", "-d", "-o", user_, "-g", user_, root});
  for (const auto& sub : subfolders) RunCommand({"/usr/bin/install", "-d", "-o", user_, "-g", user_, root + "/" + sub});
  return root;
}

std::string SshdFixture::ServerLog() const { return ReadAll(dir_ + "/sshd.log"); }

SilentServer::SilentServer() { fd_ = ListenAny(&port_); }
SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

StallProxy::StallProxy(int target) : target_(target) {
  listen_fd_ = ListenAny(&port_);
  if (listen_fd_ >= 0) acceptor_ = std::thread([this] { AcceptLoop(); });
}

StallProxy::~StallProxy() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : relays_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void StallProxy::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) relays_.emplace_back([this, client] { Relay(client); });
  }
}

void StallProxy::Relay(int client) {
  int server = ConnectLoopback(target_);
  if (server < 0) {
    ::close(client);
    return;
  }
  char buf[16384];
  bool open = true;
  while (!stop_ && open) {
    if (frozen_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && open && !frozen_; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      int to = i == 0 ? server : client;
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        off += w;
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace testsupport
