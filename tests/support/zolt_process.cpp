#include "support/zolt_process.h"

#include <httplib.h>
#undef _res
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Spawn copies this parent environment into the child's environment list.
extern char** environ;

#ifndef ZOLT_BINARY
#error "ZOLT_BINARY must name the built zolt binary"
#endif

namespace zolttest {
namespace {

using Clock = std::chrono::steady_clock;

// Maps a waitpid status to shell-style codes: a normal exit gives its exit code, and a signal
// gives 128 plus the signal number (SIGTERM 15 → 143, SIGKILL 9 → 137). Any other status gives -1.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// fork + exec with the working directory and output files set up in the child.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& workdir, const std::string& out_path,
            const std::string& err_path, const std::map<std::string, std::string>& env) {
  // Builds the child environment before fork: inherited variables whose key is not overridden,
  // then every override. A parent PATH=/bin with env {"PATH","/x"} yields only PATH=/x. An entry
  // without '=' uses the whole string as its key.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (env.count(key)) continue;
    env_strings.push_back(kv);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // The char* arrays point into argv and env_strings, and they are built before fork so the child
  // does no allocation before execve.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env_strings) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  // The parent gets the child's PID, or -1 when fork fails; callers treat any pid <= 0 as a failed
  // start.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(126);
  // O_TRUNC empties the log files, so each spawn starts them from nothing.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard input comes from /dev/null, so the child never blocks reading a terminal.
  int in = ::open("/dev/null", O_RDONLY);
  // Exit code 126 marks a setup failure in the child (chdir or open), and 127 marks a failed
  // execve; DecodeStatus passes both through unchanged.
  if (out < 0 || err < 0 || in < 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::execve(cargv[0], cargv.data(), cenv.data());
  ::_exit(127);
}

// Waits for `pid` up to `timeout_s`; -1 when it is still running.
int WaitFor(pid_t pid, double timeout_s) {
  // The deadline is kept in milliseconds so fractional timeouts work: 0.5 s gives 500 ms. waitpid
  // is polled with WNOHANG every 10 ms.
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return DecodeStatus(status);
    // A waitpid error, such as a child that was already reaped, returns -1, the same value as a
    // timeout.
    if (r < 0) return -1;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The pid <= 0 guard keeps kill from getting 0 or -1, which address a process group or every
// process. After a 5 s grace period, SIGKILL and a blocking waitpid reap the child for certain.
int Terminate(pid_t pid) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int st = WaitFor(pid, 5);
  if (st != -1) return st;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return DecodeStatus(status);
}

// When no response arrived, status stays 0 and error holds httplib's name for the failure;
// otherwise status, body and every header are copied.
HttpReply Convert(httplib::Result& r) {
  HttpReply out;
  if (!r) {
    out.error = httplib::to_string(r.error());
    return out;
  }
  out.status = r->status;
  out.body = r->body;
  for (const auto& [k, v] : r->headers) out.headers.emplace(k, v);
  return out;
}

// Each request gets a fresh client with keep-alive off, so no connection is reused. The connect
// timeout is fixed at 5 s, while read and write use the caller's timeout.
std::unique_ptr<httplib::Client> MakeClient(int port, int timeout_s) {
  auto cli = std::make_unique<httplib::Client>("127.0.0.1", port);
  cli->set_connection_timeout(5, 0);
  cli->set_read_timeout(timeout_s, 0);
  cli->set_write_timeout(timeout_s, 0);
  cli->set_url_encode(false);  // targets are sent exactly as the test wrote them
  cli->set_keep_alive(false);
  return cli;
}

}  // namespace

// Linear scan that returns the first case-insensitive match. A missing header and a present empty
// one both give "".
std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

// mkdtemp rewrites the trailing XXXXXX in place, which is why a writable buffer is needed. Failure
// returns "", and the ZoltProcess constructor treats that as a start error.
std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return {};
  return std::string(buf.data());
}

// The empty check keeps remove_all away from ""; errors go into ec and are ignored.
void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Binding to port 0 lets the kernel choose a port, and getsockname reads it back. The socket is
// closed before returning, so the port is only free at that moment. Any failure returns 0.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// No error is reported; a file that cannot be opened yields "" when read.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Unreserved characters are kept, a space becomes '+', and any other byte becomes %XX in uppercase
// hex. Pairs are joined with '&' in the given order, duplicates included; {"a b","x/y"} gives
// "a+b=x%2Fy".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static const char* hex = "0123456789ABCDEF";
  auto enc = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        // High and low nibble: '/' is 0x2F, so it becomes "%2F".
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += enc(k) + "=" + enc(v);
  }
  return out;
}

RunResult RunZolt(const std::vector<std::string>& args, const std::string& workdir, int timeout_s,
                  const std::map<std::string, std::string>& env) {
  RunResult r;
  std::string logs = MakeTempDir("zolt-run-");
  std::vector<std::string> argv{ZOLT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = Spawn(argv, workdir, logs + "/out", logs + "/err", env);
  if (pid > 0) {
    r.exit_status = WaitFor(pid, timeout_s);
    // Terminate's status is discarded, so a timed-out run reports -1 rather than 143; output
    // written so far is still read back below.
    if (r.exit_status == -1) Terminate(pid);
  }
  r.out = ReadText(logs + "/out");
  r.err = ReadText(logs + "/err");
  RemoveTree(logs);
  return r;
}

RunResult RunCommand(const std::string& command, int timeout_s) {
  RunResult r;
  std::string logs = MakeTempDir("zolt-cmd-");
  // Runs in the caller's working directory with the inherited environment unchanged.
  pid_t pid = Spawn({"/bin/sh", "-c", command}, "", logs + "/out", logs + "/err", {});
  if (pid > 0) {
    r.exit_status = WaitFor(pid, timeout_s);
    if (r.exit_status == -1) Terminate(pid);
  }
  r.out = ReadText(logs + "/out");
  r.err = ReadText(logs + "/err");
  RemoveTree(logs);
  return r;
}

HttpReply HttpGet(int port, const std::string& target, int timeout_s) {
  auto cli = MakeClient(port, timeout_s);
  auto res = cli->Get(target.c_str());
  return Convert(res);
}

HttpReply HttpGetWith(int port, const std::string& target, const std::multimap<std::string, std::string>& headers,
                      int timeout_s) {
  auto cli = MakeClient(port, timeout_s);
  httplib::Headers h(headers.begin(), headers.end());
  auto res = cli->Get(target.c_str(), h);
  return Convert(res);
}

HttpReply HttpDelete(int port, const std::string& target, int timeout_s) {
  auto cli = MakeClient(port, timeout_s);
  auto res = cli->Delete(target.c_str());
  return Convert(res);
}

HttpReply HttpPost(int port, const std::string& target, const std::string& body, const std::string& content_type,
                   int timeout_s) {
  auto cli = MakeClient(port, timeout_s);
  auto res = cli->Post(target.c_str(), body, content_type.c_str());
  return Convert(res);
}

ZoltProcess::ZoltProcess() : ZoltProcess(Options{}) {}

// An empty workdir means a fresh temp directory that this object owns and the destructor deletes.
ZoltProcess::ZoltProcess(Options options) : opt_(std::move(options)) {
  if (opt_.workdir.empty()) {
    dir_ = MakeTempDir();
    own_dir_ = true;
  } else {
    dir_ = opt_.workdir;
  }
  // Without a directory nothing is launched, and Started() stays false.
  if (dir_.empty()) {
    start_error_ = "cannot create a temporary directory";
    return;
  }
  // The models folder and zolt.env exist before launch, so the process sees them at startup.
  if (opt_.create_models) std::filesystem::create_directories(dir_ + "/models");
  if (!opt_.zolt_env.empty()) WriteText(dir_ + "/zolt.env", opt_.zolt_env);

  // With custom args there is a single launch and no retry. Port 0 counts as started without
  // polling.
  if (!opt_.args.empty()) {
    port_ = opt_.port;
    if (!Launch(opt_.args)) return;
    started_ = port_ == 0 || WaitReady(opt_.start_timeout_s);
    return;
  }
  // The free port may be taken between probing and binding: try a few.
  for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
    // Each attempt probes a new port. A fork failure ends at once, and a readiness failure stops
    // the process before the next try. After three failures start_error_ holds the last reason.
    port_ = FreeLoopbackPort();
    if (!Launch({"127.0.0.1", std::to_string(port_)})) return;
    started_ = WaitReady(opt_.start_timeout_s);
    if (!started_) Stop();
  }
}

ZoltProcess::~ZoltProcess() {
  Stop();
  if (own_dir_) RemoveTree(dir_);
}

std::string ZoltProcess::Path(const std::string& relative) const { return dir_ + "/" + relative; }

bool ZoltProcess::Launch(const std::vector<std::string>& args) {
  std::vector<std::string> argv = opt_.wrapper;
  argv.push_back(ZOLT_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, dir_, dir_ + "/.zolt-stdout.txt", dir_ + "/.zolt-stderr.txt", opt_.env);
  if (pid_ <= 0) {
    start_error_ = std::string("fork failed: ") + std::strerror(errno);
    pid_ = -1;
    return false;
  }
  // Clears any status from an earlier attempt so it is not reported for this launch.
  exit_status_ = -1;
  return true;
}

// Liveness is checked before each probe, so a process that crashed fails at once with its exit
// status and stderr. Each probe allows 2 s, with 30 ms between probes.
bool ZoltProcess::WaitReady(int timeout_s) {
  auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (Clock::now() < deadline) {
    if (!Running()) {
      start_error_ = "zolt exited with status " + std::to_string(exit_status_) + "; stderr: " + Stderr();
      return false;
    }
    HttpReply r = HttpGet(port_, "/areyoubusy", 2);
    if (r.status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  start_error_ = "zolt did not answer on 127.0.0.1:" + std::to_string(port_) + " within " + std::to_string(timeout_s) +
                 " s; stderr: " + Stderr();
  return false;
}

// Reaps the child when it has exited and then sets pid_ to -1. A waitpid error also clears pid_
// but leaves exit_status_ at -1.
bool ZoltProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) exit_status_ = DecodeStatus(status);
  pid_ = -1;
  return false;
}

// Can be called repeatedly; later calls return the last recorded status.
int ZoltProcess::Stop() {
  if (pid_ > 0) {
    exit_status_ = Terminate(pid_);
    pid_ = -1;
  }
  return exit_status_;
}

HttpReply ZoltProcess::Get(const std::string& target, int timeout_s) const { return HttpGet(port_, target, timeout_s); }

// Encodes the fields with FormEncode; the overload below sends an already encoded body unchanged.
HttpReply ZoltProcess::PostForm(const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& fields, int timeout_s) const {
  return HttpPost(port_, target, FormEncode(fields), "application/x-www-form-urlencoded", timeout_s);
}

HttpReply ZoltProcess::PostForm(const std::string& target, const std::string& encoded_body, int timeout_s) const {
  return HttpPost(port_, target, encoded_body, "application/x-www-form-urlencoded", timeout_s);
}

// Re-reads the file on each call, so the result holds everything printed up to now.
std::string ZoltProcess::Stdout() const { return ReadText(dir_ + "/.zolt-stdout.txt"); }
std::string ZoltProcess::Stderr() const { return ReadText(dir_ + "/.zolt-stderr.txt"); }

}  // namespace zolttest
