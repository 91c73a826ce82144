#pragma once
// Process start: log folder and lines, command line, zolt.env settings, the
// host/port decision, the banner, and serving until the listener fails.
#include <string>
#include <vector>

#include "platform/http.h"

namespace zolt::service {

// Runs the service; returns the process exit status (255 after the help
// screen, 1 when the listener or the certificate fails).
int Main(int argc, char** argv);

// A copy of the command line as the process received it (argv[0] first).
std::vector<std::string> ProgramArgs();
void SetProgramArgs(std::vector<std::string> args);

// What the command line asks for.
struct CommandLine {
  bool help = false;
  std::string host;  // empty unless given
  int port = 8000;
  int secure = 0;  // 1 selects HTTPS
};
// Reads `args` (without the program path) by the positional rules: one
// argument "help"; two: host and port; three: host, port and secure; any other
// count is ignored. Numbers that are not decimal integers read as 0.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// Options of secure mode: -addr, -certfile, -keyfile ("-name=value" or
// "-name value"), parsed up to the first argument that is not an option.
struct SecureOptions {
  std::string addr;  // default ":" + port
  std::string certfile = "client.cer.pem";
  std::string keyfile = "client.key.pem";
  std::string error;  // set for an unknown option or a missing value
};
SecureOptions ParseSecureOptions(const std::vector<std::string>& args, int port);

// Free-port discovery: a free TCP port on the loopback interface and the last
// IPv4 address the machine's host name resolves to (empty when none). Writes
// "host,port" to zolt.txt (0666) in the working directory.
struct HostPort {
  std::string host;
  int port = 0;
};
HostPort GetFreePort();

// The HTTP server's limits: each ZOLT_HTTP_* setting from the environment, else
// from `file` (zolt.env), else its default. A value that is not a whole number
// in range keeps the default and prints a WARN line.
platform::http::Limits ReadHttpLimits(const std::string& file);

}  // namespace zolt::service
