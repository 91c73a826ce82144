#pragma once
// Runs the built zolt binary (ZOLT_BINARY) for integration tests, on loopback only.
//
//   zolttest::ZoltProcess zolt;                     // temp dir with models/, serves 127.0.0.1:<free port>
//   ASSERT_TRUE(zolt.Started()) << zolt.StartError();
//   auto r = zolt.Get("/areyoubusy");              // r.status, r.body
//   auto t = zolt.PostForm("/training", {{"csvfile", zolt.Path("iris.csv")}, {"depvar", "y"}});
//   std::string console = zolt.Stdout();           // everything the service printed so far
//
// The destructor stops the process by its PID (SIGTERM, then SIGKILL) and
// removes the temporary directory.
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zolttest {

struct HttpReply {
  int status = 0;  // 0 when the request failed (see error)
  std::string body;
  std::multimap<std::string, std::string> headers;
  std::string error;
  std::string Header(const std::string& name) const;  // first value, case-insensitive
};

struct RunResult {
  int exit_status = -1;  // exit code, or 128 + signal, or -1 when it could not run / timed out
  std::string out;       // standard output
  std::string err;       // standard error
};

// A new empty directory under the system temp folder.
std::string MakeTempDir(const std::string& prefix = "zolt-test-");
// Removes a directory tree (best effort).
void RemoveTree(const std::string& dir);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();
// Writes a text file (creating parent folders is the caller's job).
void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
// application/x-www-form-urlencoded text of the fields.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// Runs the zolt binary in `workdir` with `args`, waits for it (killing it after
// `timeout_s`) and returns its exit status and output.
RunResult RunZolt(const std::vector<std::string>& args, const std::string& workdir, int timeout_s = 30,
                  const std::map<std::string, std::string>& env = {});
// Runs a shell command line (sh -c) and returns its exit status and output.
RunResult RunCommand(const std::string& command, int timeout_s = 60);

// Plain HTTP requests to 127.0.0.1:port. `target` is sent as given (path and query).
HttpReply HttpGet(int port, const std::string& target, int timeout_s = 600);
// A GET with extra request headers.
HttpReply HttpGetWith(int port, const std::string& target, const std::multimap<std::string, std::string>& headers,
                      int timeout_s = 600);
HttpReply HttpDelete(int port, const std::string& target, int timeout_s = 600);
HttpReply HttpPost(int port, const std::string& target, const std::string& body,
                   const std::string& content_type = "application/x-www-form-urlencoded", int timeout_s = 600);

class ZoltProcess {
 public:
  struct Options {
    std::string workdir;                      // empty: a new temp dir, removed at the end
    bool create_models = true;                // create <workdir>/models
    std::string zolt_env = "TARSKDEBUG=1\n";  // written to <workdir>/zolt.env unless empty
    std::vector<std::string> args;            // empty: {"127.0.0.1", "<free port>"}
    int port = 0;                             // with custom args: the port to poll (0: none, no wait)
    std::map<std::string, std::string> env;   // extra environment variables
    std::vector<std::string> wrapper;  // command the binary runs under, e.g. {"/usr/bin/prlimit", "--nofile=256"}
    int start_timeout_s = 20;
  };

  ZoltProcess();
  explicit ZoltProcess(Options options);
  ~ZoltProcess();
  ZoltProcess(const ZoltProcess&) = delete;
  ZoltProcess& operator=(const ZoltProcess&) = delete;

  bool Started() const { return started_; }
  const std::string& StartError() const { return start_error_; }
  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // <workdir>/<relative>
  std::string Path(const std::string& relative) const;

  HttpReply Get(const std::string& target, int timeout_s = 600) const;
  HttpReply PostForm(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields,
                     int timeout_s = 600) const;
  HttpReply PostForm(const std::string& target, const std::string& encoded_body, int timeout_s = 600) const;

  // Console output so far (standard output / standard error of the process).
  std::string Stdout() const;
  std::string Stderr() const;

  // Stops the process now (SIGTERM, then SIGKILL after 5 s); returns its exit status.
  int Stop();
  // Whether the process is still running.
  bool Running();

 private:
  bool Launch(const std::vector<std::string>& args);
  bool WaitReady(int timeout_s);

  Options opt_;
  std::string dir_;
  bool own_dir_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
  int exit_status_ = -1;
  bool started_ = false;
  std::string start_error_;
};

}  // namespace zolttest
