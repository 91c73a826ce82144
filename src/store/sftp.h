#pragma once
// Remote deployment over SFTP: the credentials file, one SSH connection per
// transfer, and the transfer of a model file or its info file into the
// deploy or models folder of a remote installation.
//
// How callers deploy a model remotely (the /movetodeploy handler, and the
// training drivers right after training):
//
//   // mode 2: remote root R + "/deploy/", mode 3: R + "/models/"
//   auto sent = store::sftp::Sftplogin(algokey, algo, mode, remoteroot, credsfile, 0);  // model file
//   if (!sent.err) sent = store::sftp::Sftplogin(algokey, algo, mode, remoteroot, credsfile, 1);  // info file
//   // success: sent.value is "host:port"; failure: sent.err.text() is the error text,
//   // already printed as a console line.
//
// The local files always come from the working directory's "models" folder:
// the model file `algo`, and the info file algokey + "_.info" (or, when that
// cannot be read, algokey + "_.infow", sent under its own name).
//
// Settings, read on every connection (environment first, then zolt.env):
//   ZOLT_KNOWN_HOSTS / SFTPKNOWNHOSTS  path of a file in OpenSSH known_hosts
//       format. The server's host key must be listed there ("[host]:port" for
//       ports other than 22); an unlisted or different key refuses the
//       connection. Without the setting every server is refused. No other
//       ssh configuration or known-hosts file is read.
//   ZOLT_SFTP_TIMEOUT / SFTPTIMEOUT    seconds (default 30) that each step may
//       wait for the server: TCP connect, SSH handshake, authentication and
//       every single SFTP operation. A server that stops answering ends the
//       transfer with a "timed out" error instead of holding the request.
//
// The password is never printed, logged or placed in an error text.
#include <chrono>
#include <memory>
#include <string>

#include "platform/error.h"

namespace zolt::store::sftp {

// The four values of an SFTP credentials file. port -1 means the file could
// not be read; a file without an FTPPort line gives port 0.
struct Credentials {
  std::string host;
  int port = -1;
  std::string user;
  std::string password;
};

// Reads a credentials file: lines containing "FTPHost", "FTPPort", "FTPUser"
// or "FTPPass" give the text between their first and second colon; later lines
// win; a port that is not an integer reads as 0; lines may hold up to 64 KiB.
Credentials readcreds(const std::string& credsfile);

// The known-hosts file path setting; empty when unset.
std::string KnownHostsSetting();
// The per-step time-out setting (positive; 30 s when unset or invalid).
std::chrono::milliseconds TimeoutSetting();

// One SSH connection with an SFTP session on it. Every call is bounded by the
// time-out given to Connect; after a time-out the connection is unusable.
// Errors are returned as values and are not printed here.
class SftpClient {
 public:
  SftpClient();
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // TCP connect, SSH handshake and host-key check against `knownhosts`
  // (a file path; empty means no host is known).
  platform::Error Connect(const std::string& host, int port, const std::string& knownhosts,
                          std::chrono::milliseconds timeout);
  // Password authentication.
  platform::Error Authenticate(const std::string& user, const std::string& password);
  // Starts the SFTP subsystem.
  platform::Error OpenSftp();
  // Creates or truncates `remotepath`, writes `bytes` and closes it.
  platform::Error Put(const std::string& remotepath, const std::string& bytes);
  // A one-line description of a remote file (path, size, mode, owner, time).
  platform::Result<std::string> Details(const std::string& remotepath);
  // Ends the SFTP session and the connection; also done by the destructor.
  void Close();
  // "host:port" of the connection.
  const std::string& Address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens one connection with the credentials file's values, sends the model
// file (sendinfo 0) or the info file (sendinfo 1) with storesftp and closes.
// Returns "host:port" on success. Mode 2 targets remoteroot + "/deploy/",
// mode 3 remoteroot + "/models/".
platform::Result<std::string> Sftplogin(const std::string& algokey, const std::string& algo, int mode,
                                        const std::string& remoteroot, const std::string& credsfile, int sendinfo);

// The transfer through an open, authenticated client with its SFTP session
// started. Any sendinfo other than 0 and 1 sends nothing.
platform::Error storesftp(const std::string& algokey, const std::string& algo, int mode, const std::string& remoteroot,
                          SftpClient& client, int sendinfo);

}  // namespace zolt::store::sftp
