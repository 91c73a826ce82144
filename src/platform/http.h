#pragma once
// The HTTP(S) server the service runs on, behind a small interface so the
// library's header stays out of every other translation unit.
//
// One thread of control per connection, requests of every method handed to a
// single handler, replies sent exactly as the handler wrote them.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string path;         // decoded path, without the query
  std::string target;       // the request target as sent (path and raw query)
  std::string query;        // raw query text after '?', still URL-encoded
  std::string version;      // "HTTP/1.1"
  std::string body;
  Headers headers;          // in arrival order, names as sent
  std::string remote_addr;  // "127.0.0.1:54321"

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

struct ServerConfig {
  std::string host;  // empty: all interfaces
  int port = 0;
  bool tls = false;  // TLS 1.3 minimum, server cipher preference
  std::string cert_file;
  std::string key_file;
  int read_timeout_s = 0;   // 0: no time-out
  int write_timeout_s = 0;  // 0: no time-out
};

// Binds and serves until the listener fails; returns that failure (address in
// use, bad certificate, ...). The text is ready to be shown to an operator.
Error Serve(const ServerConfig& config, Handler handler);

// Case-insensitive ASCII comparison of header names.
bool SameHeaderName(std::string_view a, std::string_view b);

}  // namespace platform::http
