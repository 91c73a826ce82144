/*
 * Uploads model files and their info files over SFTP using libssh. Sftplogin reads host, port,
 * user and password from a credentials file, then drives one SftpClient through Connect,
 * Authenticate, OpenSftp and storesftp before closing it. Connect opens the TCP socket itself
 * within a time limit, hands it to the SSH session, and accepts the server only when the
 * known-hosts check passes. Every blocking library call runs under a Watchdog thread that shuts
 * the socket down once the timeout passes; error texts then report the timeout instead of the
 * library's message. Close tears the session down in reverse order.
 */
#include "store/sftp.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/numfmt.h"
#include "platform/parse.h"
#include "platform/threads.h"

namespace zolt::store::sftp {
namespace {

using platform::Error;
using platform::Level;
using platform::Stamp;

void Info(const std::string& m) { platform::Log(Level::Info, Stamp::Short, m); }
void Fail(const std::string& m) { platform::Log(Level::Error, Stamp::Short, m); }

constexpr size_t kWriteChunk = 32 * 1024;  // well below the servers' packet limits
// Used when neither ZOLT_SFTP_TIMEOUT nor SFTPTIMEOUT gives a usable number of seconds.
constexpr double kDefaultTimeoutSeconds = 30;
// The settings file that the quiet readers consult for the known-hosts path and the timeout.
constexpr const char* kEnvFile = "zolt.env";

// The text between the first and the second colon (to the end without a second).
std::string SecondField(const std::string& line) {
  size_t a = line.find(':');
  if (a == std::string::npos) return "";
  size_t b = line.find(':', a + 1);
  // For "FTPPort:2222" this gives "2222"; for "FTPPass:a:b" it gives only "a", so a value ends at
  // its first colon.
  return line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

// A decimal integer with an optional sign; anything else (blanks, other
// characters, out of range) reads as 0.
int ParsePort(const std::string& text) {
  const auto v = platform::ParseInteger(text);
  // Values outside the int range, such as 99999999999, read as 0 rather than being truncated.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*v);
}

// The item is named by the text before the first colon only: a value (such as
// a password holding the word "FTPUser") never decides which item it sets.
void ApplyCredsLine(std::string line, Credentials& c) {
  // Strips a carriage return, so files with CRLF line ends give the same values as files with LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A line with no colon makes the whole line the name, and SecondField gives empty text for it.
  const std::string name = line.substr(0, line.find(':'));
  // Names are matched as substrings, so "MyFTPHost" also sets host. A later line for the same item
  // overwrites an earlier one.
  if (name.find("FTPHost") != std::string::npos) c.host = SecondField(line);
  if (name.find("FTPPort") != std::string::npos) c.port = ParsePort(SecondField(line));
  if (name.find("FTPUser") != std::string::npos) c.user = SecondField(line);
  if (name.find("FTPPass") != std::string::npos) c.password = SecondField(line);
}

std::string SecondsText(std::chrono::milliseconds d) {
  // Shows milliseconds as seconds in shortest form; for example, 1500 ms reads as 1.5.
  return platform::Shortest(static_cast<double>(d.count()) / 1000.0);
}

std::string TimedOut(std::chrono::milliseconds d) {
  return "timed out after " + SecondsText(d) + " s without an answer from the server";
}

std::string KnownHostsName(const std::string& host, int port) {
  // Known-hosts files write port 22 bare and any other port in brackets; for example, host h on
  // port 2222 becomes [h]:2222.
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

// Returns null for codes without a text, including SSH_FX_OK, so SftpError falls back to the
// session's SSH error message.
const char* SftpReason(int code) {
  switch (code) {
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "no such file or directory";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure reported by the server";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "operation not supported by the server";
    case SSH_FX_INVALID_HANDLE: return "invalid handle";
    case SSH_FX_NO_SUCH_PATH: return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS: return "file already exists";
    case SSH_FX_WRITE_PROTECT: return "write protected";
    case SSH_FX_NO_MEDIA: return "no media";
    default: return nullptr;
  }
}

// Bounds blocking library calls in time: while armed, a deadline that passes
// shuts the connection's socket down, which makes every pending read or write
// on it return at once. It works on its own duplicate of the descriptor, so it
// can never touch a descriptor number the library has closed and reused.
class Watchdog {
 public:
  ~Watchdog() { Stop(); }

  bool Watch(int fd) {
    // The close-on-exec duplicate keeps the socket open even after the library closes its own
    // descriptor; Close relies on this when it compares socket identities.
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return false;
    auto started = platform::StartThread("the connection watchdog", [this] { Run(); });
    // On a failed thread start, the duplicate is closed and errno is set, because Connect reports
    // errno when Watch returns false.
    if (started.err) {
      ::close(fd_);
      fd_ = -1;
      errno = EAGAIN;
      return false;
    }
    thread_ = std::move(started.value);
    return true;
  }
  void Arm(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> g(mu_);
    // Each Arm replaces the deadline and wakes the thread, so its wait is recomputed from the new
    // deadline.
    deadline_ = std::chrono::steady_clock::now() + d;
    armed_ = true;
    cv_.notify_all();
  }
  void Disarm() {
    std::lock_guard<std::mutex> g(mu_);
    // No notify is needed: the thread either wakes at the old deadline and finds armed_ false, or
    // is already waiting without a time limit.
    armed_ = false;
  }
  bool Fired() {
    std::lock_guard<std::mutex> g(mu_);
    // fired_ is cleared only by Stop, so once a deadline has passed it stays true for the rest of
    // the connection.
    return fired_;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // The thread is joined before the duplicate is closed, so Run never calls shutdown on a closed
    // or reused descriptor number.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::lock_guard<std::mutex> g(mu_);
    // Clearing the flags lets the same Watchdog watch a later connection after another Watch.
    stop_ = armed_ = fired_ = false;  // ready to watch the next connection
  }

 private:
  // The loop has three states. Unarmed, it waits for Arm or Stop. Armed and past the deadline, it
  // shuts the socket once and disarms. Armed and before the deadline, it sleeps until the deadline
  // or until notified. Spurious wake-ups only loop again.
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (!armed_) {
        cv_.wait(l);
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline_) {
        // SHUT_RDWR on the duplicate acts on the shared socket, so the library's own descriptor
        // fails on its pending or next read or write.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        fired_ = true;
        armed_ = false;
        continue;
      }
      cv_.wait_until(l, deadline_);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_{};
  bool armed_ = false;
  bool fired_ = false;
  bool stop_ = false;
  int fd_ = -1;
  std::thread thread_;
};

// Connects a TCP socket to host:port within `timeout`; returns the blocking
// descriptor or the error.
platform::Result<int> TcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  platform::Result<int> r;
  // Holds -1 on every error path; only a connected socket replaces it.
  r.value = -1;
  const std::string address = host + ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    r.err = Error::Of("connect to " + address + ": invalid port");
    return r;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is the port in decimal text, so no service-name lookup is wanted.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (gai != 0) {
    r.err = Error::Of("connect to " + address + ": cannot resolve host: " + ::gai_strerror(gai));
    return r;
  }
  // One deadline covers all resolved addresses, so trying several still ends within the timeout
  // overall.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no address";
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Non-blocking, so the connect can be bounded with poll instead of the system's own connect
    // timeout.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = platform::ErrnoText(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // A non-blocking connect normally reports EINPROGRESS; an immediate success or any other error
    // skips the wait.
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          rc = -1;
          errno = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        // left is truncated to whole milliseconds, so 1 ms is added to avoid waking just short of
        // the deadline. The cap of 2^30 ms keeps the value inside int.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        // An interrupted or expired poll loops back to the deadline check, which ends the wait
        // with ETIMEDOUT.
        if (n == 0) continue;
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        rc = soerr == 0 ? 0 : -1;
        errno = soerr;
        break;
      }
    }
    if (rc == 0) {
      // Made blocking again, so the library's calls block and the watchdog bounds them instead.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      ::freeaddrinfo(list);
      r.value = fd;
      return r;
    }
    // Only the last address's failure reaches the final message.
    last = errno == ETIMEDOUT ? "timed out after " + SecondsText(timeout) + " s" : platform::ErrnoText(errno);
    ::close(fd);
    // No further address is tried once the deadline has passed.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(list);
  r.err = Error::Of("connect to " + address + ": " + last);
  return r;
}

}  // namespace

Credentials readcreds(const std::string& credsfile) {
  Info("readcreds zolftp");
  // A bounded read: a FIFO or device named as the file is refused at once,
  // and the size limit also bounds every line.
  auto text = platform::ReadCallerFile(credsfile, platform::FileKind::kCredentials);
  // A missing file and any other read failure differ only in their console lines; both return a
  // default Credentials.
  if (text.err.IsNotFound()) {
    Fail("readcreds zolftp - ERROR: cannot read credentials file:  " + credsfile + "\n");
    return Credentials{};
  }
  if (text.err) {
    Fail("readcreds zolftp - ERROR: cannot read ftp credential file: " + credsfile + "\n");
    platform::Log(Level::Error, Stamp::Short, "readcreds zolftp - " + text.err.text());
    return Credentials{};
  }
  Credentials c;
  // A file with no FTPPort line yields port 0.
  c.port = 0;
  size_t start = 0;
  // Splits the text on newlines. A final line without a newline is still applied by the check
  // after the loop.
  for (size_t nl; (nl = text.value.find('\n', start)) != std::string::npos; start = nl + 1)
    ApplyCredsLine(text.value.substr(start, nl - start), c);
  if (start < text.value.size()) ApplyCredsLine(text.value.substr(start), c);
  return c;
}

std::string KnownHostsSetting() { return store::QuietSetting("ZOLT_KNOWN_HOSTS", "SFTPKNOWNHOSTS", kEnvFile, ""); }

std::chrono::milliseconds TimeoutSetting() {
  std::string text = store::QuietSetting("ZOLT_SFTP_TIMEOUT", "SFTPTIMEOUT", kEnvFile, "");
  double s = kDefaultTimeoutSeconds;
  if (!text.empty()) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Accepts only a complete finite positive strtod number of seconds, capped at one day. For
    // example, "2.5" gives 2500 ms, while "0", "-1", "abc" or "5s" keep 30 s.
    if (end != text.c_str() && *end == '\0' && std::isfinite(v) && v > 0) s = std::min(v, 86400.0);
  }
  // Rounded to milliseconds with a floor of 1, so "0.0001" gives 1 ms rather than 0.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(s * 1000)));
}

struct SftpClient::Impl {
  ssh_session ssh = nullptr;
  sftp_session sftp = nullptr;
  int fd = -1;       // the connected socket, handed to the session
  dev_t fd_dev = 0;  // identity of that socket, to recognise it at the end
  ino_t fd_ino = 0;
  bool handed_over = false;  // ssh_connect has run on fd
  std::string host;
  int port = 0;
  std::string address;
  std::chrono::milliseconds timeout{30000};
  // One watchdog per client; Close stops it so that a later Connect can start it again.
  Watchdog dog;

  // Runs one blocking library call under the deadline.
  template <typename F>
  auto Bounded(F f) {
    // Only the call itself is bracketed; callers check dog.Fired() afterwards to word their error.
    dog.Arm(timeout);
    auto r = f();
    dog.Disarm();
    return r;
  }

  std::string SshReason() const {
    const char* e = ssh != nullptr ? ssh_get_error(ssh) : nullptr;
    // Falls back to fixed text when there is no session or its error message is empty.
    return e != nullptr && *e != '\0' ? e : "unknown error";
  }

  Error SftpError(const std::string& op, const std::string& path) {
    std::string what = "sftp " + op + " " + path + " on " + address + ": ";
    // A fired watchdog takes precedence, because the shut-down socket is then what made the call
    // fail.
    if (dog.Fired()) return Error::Of(what + TimedOut(timeout));
    // The SFTP status code is turned into text when SftpReason knows it; otherwise the SSH
    // session's message is used.
    const char* reason = sftp != nullptr ? SftpReason(sftp_get_error(sftp)) : nullptr;
    return Error::Of(what + (reason != nullptr ? reason : SshReason()));
  }
};

SftpClient::SftpClient() : impl_(std::make_unique<Impl>()) {}
SftpClient::~SftpClient() { Close(); }

const std::string& SftpClient::Address() const { return impl_->address; }

Error SftpClient::Connect(const std::string& host, int port, const std::string& knownhosts,
                          std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  // A client connects only once until Close resets ssh and fd.
  if (m.ssh != nullptr || m.fd >= 0) return Error::Of("sftp client already connected to " + m.address);
  m.host = host;
  m.port = port;
  m.address = host + ":" + std::to_string(port);
  m.timeout = timeout;

  auto tcp = TcpConnect(host, port, timeout);
  if (tcp.err) return tcp.err;
  m.fd = tcp.value;
  struct stat st {};
  // The socket's device and inode are kept so that Close can tell whether fd still names this
  // socket; a failed fstat leaves both at 0.
  if (::fstat(m.fd, &st) == 0) {
    m.fd_dev = st.st_dev;
    m.fd_ino = st.st_ino;
  }

  m.ssh = ssh_new();
  // m.fd stays set on this and later early returns, so Close, which the destructor also runs,
  // deals with the socket.
  if (m.ssh == nullptr) return Error::Of("ssh connection to " + m.address + ": out of memory");
  unsigned int uport = static_cast<unsigned int>(port);
  // The library's own handshake limit is a little longer than ours, so that
  // the watchdog (with its clearer message) is the one that ends a stall.
  long libsecs = static_cast<long>(timeout.count() / 1000) + 2;
  // For example, a 30000 ms timeout gives 32 s here, and a 500 ms timeout gives 2 s.
  int no = 0;
  int verbosity = SSH_LOG_NOLOG;
  // An empty setting points the session at /dev/null, so no host is known and the check below
  // refuses every server with an explanation.
  const std::string kh = knownhosts.empty() ? "/dev/null" : knownhosts;
  if (ssh_options_set(m.ssh, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
      ssh_options_set(m.ssh, SSH_OPTIONS_PORT, &uport) != SSH_OK ||
      ssh_options_set(m.ssh, SSH_OPTIONS_TIMEOUT, &libsecs) != SSH_OK ||
      ssh_options_set(m.ssh, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(m.ssh, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(m.ssh, SSH_OPTIONS_KNOWNHOSTS, kh.c_str()) != SSH_OK ||
      ssh_options_set(m.ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(m.ssh, SSH_OPTIONS_FD, &m.fd) != SSH_OK) {
    return Error::Of("ssh connection to " + m.address + ": " + m.SshReason());
  }
  if (!m.dog.Watch(m.fd)) return Error::Of("ssh connection to " + m.address + ": " + platform::ErrnoText(errno));
  // Set just before the handshake, so Close sends a disconnect only to a session on which
  // ssh_connect has run.
  m.handed_over = true;
  int rc = m.Bounded([&] { return ssh_connect(m.ssh); });
  if (rc != SSH_OK) {
    if (m.dog.Fired()) return Error::Of("ssh handshake with " + m.address + ": " + TimedOut(timeout));
    return Error::Of("ssh handshake with " + m.address + ": " + m.SshReason());
  }

  // Host key: only a key listed in the operator's known-hosts file is accepted.
  const std::string name = KnownHostsName(host, port);
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(m.ssh, &key) != SSH_OK) {
    return Error::Of("host key verification failed for " + name + ": the server sent no host key");
  }
  // Falls back to "?" when the key type has no name.
  std::string type = ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "?";
  std::string b64, fingerprint;
  char* text = nullptr;
  // The base64 text and the fingerprint are best-effort: either stays empty when export or hashing
  // fails, and the messages are still built.
  if (ssh_pki_export_pubkey_base64(key, &text) == SSH_OK && text != nullptr) b64 = text;
  ssh_string_free_char(text);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
    if (fp != nullptr) fingerprint = fp;
    ssh_string_free_char(fp);
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  // A ready-made known-hosts line for this server (name, key type, base64 key) that the messages
  // below offer to the operator.
  const std::string entry = name + " " + type + " " + b64;

  enum ssh_known_hosts_e known = ssh_session_is_known_server(m.ssh);
  // Only a key found in the file counts as success; every other answer ends in an error.
  if (known == SSH_KNOWN_HOSTS_OK) return {};
  const std::string head = "host key verification failed for " + name + ": ";
  const std::string offered = "the server offered the " + type + " key " + fingerprint;
  // The file lists a different key for this host, or a key of another type.
  if (known == SSH_KNOWN_HOSTS_CHANGED || known == SSH_KNOWN_HOSTS_OTHER) {
    return Error::Of(head + offered + ", which differs from the key listed for it in the known-hosts file " +
                     knownhosts +
                     "; the server's key was replaced or the connection is intercepted. Only when the "
                     "new key is confirmed genuine, replace the entry for " +
                     name + " with the line: " + entry);
  }
  if (known == SSH_KNOWN_HOSTS_ERROR) {
    return Error::Of(head + "the known-hosts file " + knownhosts + " cannot be checked: " + m.SshReason());
  }
  std::string where;
  if (knownhosts.empty()) {
    where =
        "no known-hosts file is set (environment variable ZOLT_KNOWN_HOSTS or SFTPKNOWNHOSTS in zolt.env). "
        "Set one and add ";
  } else if (int unreadable = ::access(knownhosts.c_str(), R_OK) != 0 ? errno : 0) {
    where = "the known-hosts file " + knownhosts + " cannot be read (" + platform::ErrnoText(unreadable) + "). Add ";
  } else {
    where = "the host is not listed in the known-hosts file " + knownhosts + ". Add ";
  }
  return Error::Of(head + offered + "; " + where +
                   "the line below to the known-hosts file once the fingerprint is confirmed with the server's "
                   "administrator: " +
                   entry);
}

Error SftpClient::Authenticate(const std::string& user, const std::string& password) {
  Impl& m = *impl_;
  const std::string what = "ssh authentication of user " + user + " at " + m.address;
  if (m.ssh == nullptr) return Error::Of(what + ": not connected");
  // The user name is set only now, after the host key has been checked.
  if (ssh_options_set(m.ssh, SSH_OPTIONS_USER, user.c_str()) != SSH_OK) {
    return Error::Of(what + ": " + m.SshReason());
  }
  // Only password authentication is tried.
  int rc = m.Bounded([&] { return ssh_userauth_password(m.ssh, nullptr, password.c_str()); });
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (m.dog.Fired()) return Error::Of(what + ": " + TimedOut(m.timeout));
  if (rc == SSH_AUTH_DENIED) {
    return Error::Of(what + " failed: wrong user name or password (" + m.SshReason() + ")");
  }
  // Partial success means the server accepted the password but still requires another method.
  if (rc == SSH_AUTH_PARTIAL) return Error::Of(what + " failed: the server asks for more than a password");
  return Error::Of(what + " failed: " + m.SshReason());
}

Error SftpClient::OpenSftp() {
  Impl& m = *impl_;
  const std::string what = "sftp session on " + m.address + ": ";
  if (m.ssh == nullptr) return Error::Of(what + "not connected");
  // Both sftp_new and sftp_init talk to the server, so each is bounded.
  m.sftp = m.Bounded([&] { return sftp_new(m.ssh); });
  if (m.sftp == nullptr) {
    return Error::Of(what + (m.dog.Fired() ? TimedOut(m.timeout) : m.SshReason()));
  }
  int rc = m.Bounded([&] { return sftp_init(m.sftp); });
  if (rc != SSH_OK) {
    Error e = m.SftpError("start", "subsystem");
    sftp_free(m.sftp);  // the session is unusable anyway; Close only disconnects
    m.sftp = nullptr;
    return e;
  }
  return {};
}

Error SftpClient::Put(const std::string& remotepath, const std::string& bytes) {
  Impl& m = *impl_;
  if (m.sftp == nullptr) return Error::Of("sftp create " + remotepath + " on " + m.address + ": no sftp session");
  // Creates or truncates the remote file with mode 0644 requested on the server.
  sftp_file f = m.Bounded([&] { return sftp_open(m.sftp, remotepath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); });
  if (f == nullptr) return m.SftpError("create", remotepath);
  size_t off = 0;
  Error err;
  while (off < bytes.size()) {
    // Sends at most 32 KiB per call; for example, 100000 bytes go as 32768, 32768, 32768 and 1696.
    size_t len = std::min(kWriteChunk, bytes.size() - off);
    ssize_t n = m.Bounded([&] { return sftp_write(f, bytes.data() + off, len); });
    // A zero-byte write counts as a failure, since the loop would otherwise never advance.
    if (n <= 0) {
      err = m.SftpError("write", remotepath);
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The file is closed even after a write error, but a close error is reported only when all
  // writes succeeded.
  int rc = m.Bounded([&] { return sftp_close(f); });
  if (!err && rc != SSH_OK) err = m.SftpError("close", remotepath);
  return err;
}

platform::Result<std::string> SftpClient::Details(const std::string& remotepath) {
  Impl& m = *impl_;
  platform::Result<std::string> r;
  if (m.sftp == nullptr) {
    r.err = Error::Of("sftp stat " + remotepath + " on " + m.address + ": no sftp session");
    return r;
  }
  sftp_attributes a = m.Bounded([&] { return sftp_stat(m.sftp, remotepath.c_str()); });
  if (a == nullptr) {
    r.err = m.SftpError("stat", remotepath);
    return r;
  }
  char mode[16];
  // Keeps the low 12 permission bits in octal, such as 0644.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(a->permissions & 07777));
  char when[40] = "";
  std::time_t t = static_cast<std::time_t>(a->mtime);
  std::tm tmv{};
  // The modification time is shown in UTC ISO form; it stays empty if gmtime_r fails.
  if (gmtime_r(&t, &tmv) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tmv);
  r.value = remotepath + " size=" + std::to_string(a->size) + " mode=" + mode + " uid=" + std::to_string(a->uid) +
            " gid=" + std::to_string(a->gid) + " modified=" + when;
  sftp_attributes_free(a);
  return r;
}

void SftpClient::Close() {
  Impl& m = *impl_;
  if (m.sftp != nullptr) {
    // Bounded like every other call, so freeing the session cannot stall on a silent server.
    m.Bounded([&] {
      sftp_free(m.sftp);
      return 0;
    });
    m.sftp = nullptr;
  }
  if (m.ssh != nullptr) {
    // No disconnect is sent for a session on which ssh_connect never ran.
    if (m.handed_over) {
      m.Bounded([&] {
        ssh_disconnect(m.ssh);
        return 0;
      });
    }
    ssh_free(m.ssh);
    m.ssh = nullptr;
  }
  // The library closes a descriptor it was given on some error paths but not
  // after a clean disconnect. The watchdog's duplicate still holds the socket
  // open, so its identity cannot be reused: when fd still names that socket it
  // is ours to close, otherwise the library closed it already.
  if (m.fd >= 0) {
    struct stat st {};
    if (::fstat(m.fd, &st) == 0 && st.st_dev == m.fd_dev && st.st_ino == m.fd_ino) ::close(m.fd);
    m.fd = -1;
  }
  // Stopping the watchdog last closes its duplicate, which releases the socket for good once the
  // other descriptor is closed.
  m.dog.Stop();
  m.handed_over = false;
}

Error storesftp(const std::string& algokey, const std::string& algo, int mode, const std::string& remoteroot,
                SftpClient& client, int sendinfo) {
  char cwdbuf[4096];
  // If the working directory cannot be read, for example because its path exceeds the buffer, the
  // paths are built from ".".
  std::string cwd = ::getcwd(cwdbuf, sizeof cwdbuf) != nullptr ? cwdbuf : ".";
  const std::string local = cwd + "/models";
  const std::string model = local + "/" + algo;
  const std::string info = local + "/" + algokey + "_.info";
  const std::string infow = local + "/" + algokey + "_.infow";
  // Mode 2 sends to the remote deploy folder, mode 3 to the remote models folder; any other mode
  // leaves the folder empty.
  std::string folder = mode == 2 ? "/deploy/" : mode == 3 ? "/models/" : "";
  std::string rmodel, rinfo, rinfow;
  if (!folder.empty()) {
    rmodel = remoteroot + folder + algo;
    rinfo = remoteroot + folder + algokey + "_.info";
    rinfow = remoteroot + folder + algokey + "_.infow";
  }

  Info("storesftp zolftp");
  // Logged before the checks below, so the remote name may still be empty here.
  Info("storesftp zolftp Atempting to Transfer " + model + " To " + rmodel + "\n");
  // Any sendinfo other than 0 or 1 ends here with no error and nothing sent.
  if (sendinfo != 0 && sendinfo != 1) return {};
  if (folder.empty()) {
    Error e = Error::Of("no remote folder for mode " + std::to_string(mode) +
                        " (2 is the remote deploy folder, 3 the remote models folder)");
    Fail("storesftp zolftp " + e.text());
    return e;
  }

  // Reads a local file, printing and returning a failure.
  auto read = [](const std::string& path) {
    auto data = platform::ReadFile(path);
    if (data.err) Fail("storesftp zolftp " + data.err.text());
    return data;
  };
  // Create, write and close the remote file, then show its details.
  auto send = [&](const std::string& bytes, const std::string& dst, const std::string& prefix) -> Error {
    if (Error e = client.Put(dst, bytes)) {
      Fail("storesftp zolftp " + e.text());
      return e;
    }
    auto details = client.Details(dst);
    // A failed stat is logged, but the upload still counts as done, and the details line is
    // printed with empty details.
    if (details.err) Fail(prefix + details.err.text());
    Info(prefix + "Checking Remote File Details:  " + details.value + "\n");
    return {};
  };

  // sendinfo 0 sends only the model file.
  if (sendinfo == 0) {
    auto data = read(model);
    if (data.err) return data.err;
    return send(data.value, rmodel, "storesftp zolftp ");
  }

  // sendinfo 1 sends the .info file or, when that cannot be read, the .infow file, each to the
  // remote name with the same suffix.
  auto data = read(info);
  std::string target = rinfo;
  if (data.err) {
    data = read(infow);
    if (data.err) return data.err;
    target = rinfow;
  }
  if (Error e = send(data.value, target, "storesftp zolftp - ")) return e;
  Info("storesftp zolftp Files successfully and securely transfered");
  return {};
}

platform::Result<std::string> Sftplogin(const std::string& algokey, const std::string& algo, int mode,
                                        const std::string& remoteroot, const std::string& credsfile, int sendinfo) {
  platform::Result<std::string> r;
  Credentials c = readcreds(credsfile);
  Info("Sftplogin zolftp");
  // Refuses only a port of -1; other values reach Connect, where TcpConnect checks the range.
  if (c.port == -1) {
    Fail("Sftplogin zolftp cannot make FTP conenction");
    r.err = Error::Of("ERROR: Cannot make FTP connection. Check credentials.");
    return r;
  }
  // The host and port from the credentials, returned as the value on success.
  const std::string address = c.host + ":" + std::to_string(c.port);
  Info("Sftplogin zolftp Making FTP conenction");

  SftpClient client;
  Error e = client.Connect(c.host, c.port, KnownHostsSetting(), TimeoutSetting());
  if (!e) e = client.Authenticate(c.user, c.password);
  if (!e) e = client.OpenSftp();
  // Each step runs only if all earlier steps succeeded.
  if (!e) e = storesftp(algokey, algo, mode, remoteroot, client, sendinfo);
  // Close runs on every path, including after a partial connect, so the socket and the watchdog
  // thread are released.
  client.Close();
  if (e) {
    Fail("Sftplogin zolftp - " + e.text());
    r.err = e;
    return r;
  }
  r.value = address;
  return r;
}

}  // namespace zolt::store::sftp
