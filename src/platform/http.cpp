#include "platform/http.h"

#include <httplib.h>
#undef _res  // <resolv.h> (pulled in by httplib) defines it; keep it from leaking further
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fileio.h"

namespace platform::http {
namespace {

// The library's default pool has 8 workers and idle keep-alive connections hold
// them, so a long training would block unrelated requests. One thread per
// connection matches "every request runs in its own thread of control".
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> g(mu_);
      if (--active_ == 0) cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

// "No time-out": the library reads with poll() and needs a finite value.
constexpr int kNoTimeoutSeconds = 24 * 3600;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string HostPort(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

// The library only reports that binding failed; repeat the bind on a scratch
// socket to tell the operator why (address in use, unknown host, ...).
std::string ListenFailure(const std::string& shown_host, const std::string& bind_host, int port) {
  std::string prefix = "listen tcp " + HostPort(shown_host, port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(bind_host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (port < 0 || port > 65535) return prefix + "address " + service + ": invalid port";
    return prefix + "lookup " + bind_host + ": " + ::gai_strerror(rc);
  }
  std::string why = "cannot listen";
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = "socket: " + ErrnoText(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      why = "bind: " + ErrnoText(errno);
      ::close(fd);
      continue;
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return prefix + why;
}

std::string OpenSslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "invalid certificate or key" : out;
}

Request Convert(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  r.target = in.target;
  size_t q = in.target.find('?');
  if (q != std::string::npos) {
    r.query = in.target.substr(q + 1);
    size_t hash = r.query.find('#');
    if (hash != std::string::npos) r.query.resize(hash);
  }
  r.version = in.version;
  r.body = in.body;
  r.headers.reserve(in.headers.size());
  for (const auto& [k, v] : in.headers) {
    // Internal bookkeeping headers the library adds on the server side.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  r.remote_addr = HostPort(in.remote_addr, in.remote_port);
  return r;
}

void Apply(const Response& in, httplib::Response& out) {
  out.status = in.status;
  std::string content_type;
  for (const auto& [k, v] : in.headers) {
    if (SameHeaderName(k, "Content-Type")) {
      content_type = v;
      continue;
    }
    out.set_header(k, v);
  }
  // Texts carry no explicit type; like content sniffing, they go out as plain text.
  if (content_type.empty() && !in.body.empty()) content_type = "text/plain; charset=utf-8";
  if (!content_type.empty()) {
    out.set_content(in.body, content_type.c_str());
  } else {
    out.body = in.body;
  }
}

}  // namespace

bool SameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameHeaderName(k, name)) return v;
  return {};
}

void Response::SetHeader(const std::string& name, const std::string& value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (SameHeaderName(it->first, name)) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  headers.emplace_back(name, value);
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameHeaderName(k, name)) return v;
  return {};
}

Error Serve(const ServerConfig& config, Handler handler) {
  std::unique_ptr<httplib::Server> server;
  if (config.tls) {
    // Report unreadable files with the system's reason, as an operator expects.
    for (const std::string* f : {&config.cert_file, &config.key_file}) {
      auto r = ReadFile(*f);
      if (r.err) return r.err;
    }
    ERR_clear_error();
    auto ssl = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
      SSL_CTX_set_options(&ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
      return SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION) == 1 &&
             SSL_CTX_use_certificate_chain_file(&ctx, config.cert_file.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(&ctx, config.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_check_private_key(&ctx) == 1;
    });
    if (!ssl->is_valid()) return Error::Of("tls: " + OpenSslErrors());
    server = std::move(ssl);
  } else {
    server = std::make_unique<httplib::Server>();
  }

  server->new_task_queue = [] { return new ThreadPerConnection; };
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(1000000);
  int rt = config.read_timeout_s > 0 ? config.read_timeout_s : kNoTimeoutSeconds;
  int wt = config.write_timeout_s > 0 ? config.write_timeout_s : kNoTimeoutSeconds;
  server->set_read_timeout(rt, 0);
  server->set_write_timeout(wt, 0);

  // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second
  // process share the port silently instead of failing with "address in use".
  std::atomic<int> listen_fd{-1};
  server->set_socket_options([&listen_fd](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = fd;
  });

  server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty())
      res.set_content("404 page not found", "text/plain; charset=utf-8");
  });
  // Never show an exception's text to a caller (the default puts it in a header).
  server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error", "text/plain; charset=utf-8");
  });

  auto dispatch = [handler](const httplib::Request& req, httplib::Response& res) {
    Request r = Convert(req);
    Response out;
    handler(r, out);
    Apply(out, res);
  };
  // A request without Content-Length or Transfer-Encoding has no body; the
  // library would otherwise wait for the peer to close before routing it.
  server->set_pre_routing_handler([dispatch](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
      return httplib::Server::HandlerResponse::Unhandled;
    dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every method reaches the one handler; it matches paths exactly itself.
  const std::string any = ".*";
  server->Get(any, dispatch);
  server->Post(any, dispatch);
  server->Put(any, dispatch);
  server->Patch(any, dispatch);
  server->Delete(any, dispatch);
  server->Options(any, dispatch);

  const std::string bind_host = config.host.empty() ? "0.0.0.0" : config.host;
  if (!server->bind_to_port(bind_host, config.port))
    return Error::Of(ListenFailure(config.host, bind_host, config.port));
  // The compiled-in backlog of 5 overflows under connection bursts; Linux lets a
  // listening socket be given a larger one.
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  if (!server->listen_after_bind()) return Error::Of("http: server stopped serving");
  return Error::Of("http: server stopped serving");
}

}  // namespace platform::http
