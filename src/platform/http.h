#pragma once
// The HTTP(S) server the service runs on, behind a small interface so the
// library's headers stay out of every other translation unit.
//
// Event-driven: a fixed set of I/O threads (one per core) reads requests and
// writes replies for every connection. Short handlers run on those threads;
// handlers that may run for minutes run on a bounded pool of workers, and a
// request that finds every worker busy gets 503 with a plain-text reason.
// Requests of every method go to a single handler; replies are sent exactly as
// the handler wrote them. Pipelined requests are answered in order.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zolt::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;   // "GET", "POST", ...
  std::string path;     // decoded path, without the query
  std::string target;   // the request target as sent (path and raw query)
  std::string query;    // raw query text after '?', still URL-encoded
  std::string version;  // "HTTP/1.1"
  std::string body;
  Headers headers;          // in arrival order, names as sent
  std::string remote_addr;  // "127.0.0.1:54321"
  // The request's id: the caller's X-Request-Id when it is 1 to 128 letters,
  // digits or "-_.:", else one made for it. Every reply carries it.
  std::string id;
  // Set for the handlers that run long (null for the others): whether the
  // client has closed the connection. It asks the socket's state and reads
  // nothing, so pipelined requests behind this one stay where they are. A
  // client that only shut down its sending half counts as gone too: the
  // server cannot tell the two apart without writing to it.
  std::function<bool()> client_gone;

  // First value of header `name` (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string body;
  Headers headers;

  // Sets header `name`, replacing earlier values (case-insensitive names).
  void SetHeader(const std::string& name, const std::string& value);
  // First value of header `name`, empty when absent.
  std::string Header(std::string_view name) const;
  // Appends text to the body.
  void Write(std::string_view text) { body.append(text); }
};

using Handler = std::function<void(const Request&, Response&)>;

// What a client may cost the server. Defaults suit a service on a small
// machine; start-up reads overrides from the settings.
struct Limits {
  int io_threads = 0;            // 0: one per core
  int long_workers = 16;         // threads for long-running handlers
  double header_timeout_s = 30;  // from connection (or first byte) to the end of the headers
  double idle_timeout_s = 60;    // keep-alive connection without a request
  double body_min_rate = 1024;   // bytes/s a body must average after a grace of header_timeout_s
  double write_timeout_s = 600;  // a reply must be taken by the client within this
  int max_connections = 10000;   // lowered to fit the open-file limit
  size_t max_body = 1 << 20;     // larger bodies get 413 before they are read
  size_t max_url = 1 << 20;      // request line; the header section may add 64 KiB
  size_t max_batch_body = 64 << 20;  // bodies of the paths `batch_body` names (inference batches)
  // SIGTERM: the server keeps serving until no request is in flight, at most
  // this long, then Serve returns; 0 leaves SIGTERM its default action.
  double drain_timeout_s = 0;
};

struct ServerConfig {
  std::string host;  // empty: all interfaces, IPv6 and IPv4
  int port = 0;
  bool tls = false;  // TLS 1.3 minimum, server cipher preference
  std::string cert_file;
  std::string key_file;
  // With TLS: when set, every client must present a certificate that this
  // PEM file's CA certificates verify; the handshake fails otherwise.
  std::string client_ca_file;
  int read_timeout_s = 0;  // 0: none beyond the limits; else a cap on reading one request
  Limits limits;
  // Paths whose handler may run long: served on the worker pool.
  std::function<bool(std::string_view path)> runs_long;
  // An I/O thread handles the requests it read in one turn of its loop
  // together: `before_handlers` runs before the first of their handlers,
  // `after_handlers` after the last, and `before_reply` once before the
  // replies of the turn are written (also replies of long handlers), on that
  // thread. A console flush in `before_reply` thus writes the lines of many
  // requests at once and still before any of their replies.
  std::function<void()> before_handlers;
  std::function<void()> after_handlers;
  std::function<void()> before_reply;
  // Paths whose bodies may be as large as limits.max_batch_body.
  std::function<bool(std::string_view path)> batch_body;
  // Called once, on an I/O thread, when SIGTERM begins the drain
  // (limits.drain_timeout_s): requests are still read and answered.
  std::function<void()> on_drain;
  // Called on the I/O thread once per reply to a request, the server's own
  // refusals included, with the request's path (empty when it was not read),
  // the status and the time from the end of its headers to its reply.
  std::function<void(std::string_view path, int status, int64_t nanos)> observe;
};

// What the servers of the process are doing right now, and their refusals.
struct Activity {
  std::atomic<int64_t> connections{0};     // open connections
  std::atomic<int64_t> in_flight{0};       // requests read and not yet answered
  std::atomic<int64_t> long_running{0};    // handlers running on the long-request pool
  std::atomic<uint64_t> long_refused{0};   // 503: every long-request worker busy
  std::atomic<uint64_t> connections_refused{0};  // over the connection cap
};
Activity& CurrentActivity();

// A request id for `sent` (the caller's X-Request-Id, possibly empty): the
// same text when it is 1 to 128 of [A-Za-z0-9._:-], else a new random one
// (32 hexadecimal digits).
std::string RequestId(std::string_view sent);
// The same written into `id`, whose storage is reused: the server makes one
// for every request, so a connection's request keeps its text between them.
void AssignRequestId(std::string& id, std::string_view sent);

// Binds and serves until the listener fails; returns that failure (address in
// use, bad certificate, ...). The text is ready to be shown to an operator.
// With limits.drain_timeout_s, SIGTERM ends serving without an error once the
// drain is over (the listener stays open meanwhile, so probes are answered).
// Running out of descriptors or threads never ends the process: connections
// are refused or answered 503 until resources are free again.
Error Serve(const ServerConfig& config, Handler handler);

// Whether the peer of the connected socket `fd` has closed it or shut down its
// sending half (or the connection failed). Never blocks and reads nothing:
// data waiting to be read does not count.
bool PeerClosed(int fd);

// Case-insensitive ASCII comparison of header names.
bool SameHeaderName(std::string_view a, std::string_view b);

}  // namespace zolt::platform::http
