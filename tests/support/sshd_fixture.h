#pragma once
// Test peers for the SFTP transfer: a private OpenSSH server on 127.0.0.1 with
// a throwaway password user, a TCP server that never answers, and a relay that
// can be frozen mid-connection. Everything is stopped by PID and removed again.
//
// Needs root (useradd/chpasswd/userdel, as in CI) and Debian's openssh-server.
// Parallel test processes are safe: each fixture gets its own user name
// (process id + counter), port, host key, folder and sshd.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct CommandResult {
  int status = -1;     // exit status, -1 when the program could not run or was killed
  std::string output;  // standard output and standard error
};
// Runs `argv` (argv[0] an absolute path) without a shell, feeding `input` to
// its standard input.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = "");

// A TCP port on 127.0.0.1 that nothing listens on (free at the time of the call).
int FreePort();

class SshdFixture {
 public:
  // Creates the user and starts sshd; on failure returns null and sets *error.
  static std::unique_ptr<SshdFixture> Start(std::string* error);
  // Stops sshd (SIGTERM to its PID), removes the user and the fixture folder.
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The user's home folder (owned by the user).
  const std::string& home() const { return home_; }
  // The fixture's private folder (config, host keys, log).
  const std::string& dir() const { return dir_; }

  // The server's key as a known_hosts line for `port` (default: the server's),
  // e.g. "[127.0.0.1]:40123 ssh-ed25519 AAAA...".
  std::string HostKeyEntry(int port = 0) const;
  // A line of the same form with a different ed25519 key.
  std::string ForeignKeyEntry(int port = 0) const;
  // Writes `content` to dir()/name and returns the path.
  std::string WriteFile(const std::string& name, const std::string& content) const;
  // Creates home()/name with the given subfolders, all owned by the user;
  // returns home()/name.
  std::string MakeRemoteRoot(const std::string& name,
                             const std::vector<std::string>& subfolders = {"deploy", "models"}) const;
  // sshd's own log, for failure messages.
  std::string ServerLog() const;

 private:
  SshdFixture() = default;
  bool Launch(std::string* error);

  int port_ = 0;
  int pid_ = -1;
  std::string user_, password_, home_, dir_;
  std::string hostkey_pub_, otherkey_pub_;  // "ssh-ed25519 AAAA..."
  bool user_created_ = false;
};

// Listens on 127.0.0.1 and never accepts or answers: connections complete in
// the kernel and then stay silent.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Relays 127.0.0.1:port() to 127.0.0.1:target. After Freeze() it stops moving
// bytes in both directions while keeping the connections open.
class StallProxy {
 public:
  explicit StallProxy(int target);
  ~StallProxy();
  int port() const { return port_; }
  void Freeze() { frozen_ = true; }

 private:
  void AcceptLoop();
  void Relay(int client);

  int target_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

}  // namespace testsupport
