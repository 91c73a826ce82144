// The event-driven HTTP(S) server behind platform::http::Serve (Boost.Beast over
// Boost.Asio). One io_context per I/O thread; one acceptor hands each new
// connection to the next context in turn, so a connection lives on one thread
// and needs no locking. A connection reads one request, answers it, then reads
// the next (pipelined requests wait in the read buffer and are answered in
// order). Short handlers run at the end of the loop turn in which their
// requests were read, all together (see Turn); long handlers run on a
// BoundedPool and post their reply back to the connection's thread.
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/boundedpool.h"
#include "platform/fileio.h"
#include "platform/http.h"
#include "platform/parse.h"

namespace zolt::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr size_t kHeaderFieldsAllowance = 64 * 1024;  // header lines beside the request line
constexpr rlim_t kDescriptorReserve = 64;             // model files, registry, log file, pipes
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr size_t kFirstRead = 4096;

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// ---- replies on the wire ------------------------------------------------------------

enum class Persistence { KeepAlive11, KeepAlive10, Close };

Response PlainReply(int status, std::string text) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

void AppendStatusLine(std::string& out, int status) {
  char digits[16];
  const std::string_view code(digits,
                              static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, status).ptr - digits));
  out.append("HTTP/1.1 ").append(code).push_back(' ');
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty() || r.front() == '<') {
    out.append("Status ").append(code);
  } else {
    out.append(r);
  }
  out.append("\r\n");
}

// Headers the server writes itself: the reply's framing and the request id.
bool ServerHeader(std::string_view name) {
  return SameHeaderName(name, "Content-Length") || SameHeaderName(name, "Connection") ||
         SameHeaderName(name, "Transfer-Encoding") || SameHeaderName(name, "X-Request-Id");
}

// The reply as it goes on the wire, into `out` (replacing its text). Texts
// carry no explicit type; like content sniffing they go out as plain text. A
// reply to HEAD announces the length of the body it leaves out.
void SerializeInto(std::string& out, const Response& res, bool head, Persistence persistence,
                   std::string_view request_id) {
  size_t header_size = 80 + request_id.size();
  for (const auto& [k, v] : res.headers) header_size += k.size() + v.size() + 4;
  out.clear();
  out.reserve(header_size + 96 + (head ? 0 : res.body.size()));
  AppendStatusLine(out, res.status);
  bool typed = false;
  for (const auto& [k, v] : res.headers) {
    if (ServerHeader(k)) continue;
    typed = typed || SameHeaderName(k, "Content-Type");
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (!typed && !res.body.empty()) out.append("Content-Type: text/plain; charset=utf-8\r\n");
  if (!request_id.empty()) out.append("X-Request-Id: ").append(request_id).append("\r\n");
  char digits[24];
  out.append("Content-Length: ")
      .append(digits, std::to_chars(digits, digits + sizeof digits, res.body.size()).ptr)
      .append("\r\n");
  if (persistence == Persistence::Close) out.append("Connection: close\r\n");
  if (persistence == Persistence::KeepAlive10) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  if (!head) out.append(res.body);
}

std::string Serialize(const Response& res, bool head, Persistence persistence, std::string_view request_id) {
  std::string out;
  SerializeInto(out, res, head, persistence, request_id);
  return out;
}

// ---- requests -------------------------------------------------------------------------

// Percent-decoding of the path into `out`; a malformed escape is kept as sent.
void DecodePath(std::string_view p, std::string& out) {
  out.clear();
  for (size_t i = 0; i < p.size(); ++i) {
    int hi = p[i] == '%' && i + 2 < p.size() ? HexValue(p[i + 1]) : -1;
    int lo = hi >= 0 ? HexValue(p[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(p[i]);
    }
  }
}

std::string PathOf(std::string_view target) {
  std::string path;
  DecodePath(target.substr(0, target.find('?')), path);
  return path;
}

// Fills `r` from the parsed message, reusing the texts `r` already holds (a
// connection keeps one Request for all its requests).
void Convert(bhttp::request<bhttp::string_body>&& m, const std::string& remote, Request& r) {
  r.method.assign(m.method_string());
  r.target.assign(m.target());
  std::string_view t = r.target;
  size_t q = t.find('?');
  DecodePath(t.substr(0, q), r.path);
  r.query.clear();
  if (q != std::string_view::npos) {
    std::string_view query = t.substr(q + 1);
    r.query.assign(query.substr(0, query.find('#')));
  }
  r.version = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  size_t n = 0;
  for (const auto& f : m) {
    if (n == r.headers.size()) r.headers.emplace_back();
    r.headers[n].first.assign(f.name_string());
    r.headers[n].second.assign(f.value());
    ++n;
  }
  r.headers.resize(n);
  r.body = std::move(m.body());
  r.remote_addr = remote;
  std::string_view sent;
  for (const auto& [name, value] : r.headers) {
    if (SameHeaderName(name, "X-Request-Id")) {
      sent = value;
      break;
    }
  }
  AssignRequestId(r.id, sent);
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// ---- what every connection shares -------------------------------------------------------

struct Shared {
  Shared(const ServerConfig& c, Handler h) : config(c), handler(std::move(h)), pool(c.limits.long_workers) {}
  const ServerConfig config;
  const Handler handler;
  BoundedPool pool;
  std::atomic<int> connections{0};
  int max_connections = 0;
  std::string pool_full_text;

  Response Handle(const Request& req) const {
    Response out;
    HandleInto(req, out);
    return out;
  }
  // `out` starts as a fresh reply (its body keeps its storage).
  void HandleInto(const Request& req, Response& out) const {
    out.status = 200;
    out.body.clear();
    out.headers.clear();
    try {
      handler(req, out);
    } catch (...) {
      out = PlainReply(500, "internal error");  // never show an exception's text to a caller
    }
  }
  bool RunsLong(const std::string& path) const { return config.runs_long && config.runs_long(path); }
  size_t BodyLimit(std::string_view path) const {
    const Limits& l = config.limits;
    return config.batch_body && config.batch_body(path) ? l.max_batch_body : l.max_body;
  }
  size_t LargestBodyLimit() const {
    const Limits& l = config.limits;
    return config.batch_body ? std::max(l.max_body, l.max_batch_body) : l.max_body;
  }
};

enum class ReadFault { Quiet, TooLarge, HeaderTooLarge, Malformed };

ReadFault Classify(const error_code& ec) {
  if (ec == bhttp::error::body_limit) return ReadFault::TooLarge;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return ReadFault::HeaderTooLarge;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return ReadFault::Quiet;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return ReadFault::Malformed;
  return ReadFault::Quiet;  // time-out, reset, closed
}

// ---- one turn of an I/O thread's loop ---------------------------------------------------

// What a connection hands to the turn.
class TurnMember {
 public:
  virtual ~TurnMember() = default;
  virtual void RunHandler() = 0;  // the short handler of the request read; ends in a reply
  virtual void StartWrite() = 0;  // sends the reply made
};

// The requests an I/O thread read in one turn of its loop are handled at the
// end of that turn, together: the hooks around the handlers run once for all
// of them (one look at file changes), and the console is flushed once before
// all replies of the turn are written. Under load one system call thus serves
// many requests; a lone request costs what it did before. Each I/O thread runs
// one io_context of its own, so the turn is kept per thread.
struct Turn {
  std::vector<std::shared_ptr<TurnMember>> requests;
  std::vector<std::shared_ptr<TurnMember>> replies;
  std::vector<std::shared_ptr<TurnMember>> running;  // the list being worked through
  bool scheduled = false;
};

thread_local Turn t_turn;

void RunTurn(const Shared& shared) {
  Turn& t = t_turn;
  t.scheduled = false;
  const ServerConfig& c = shared.config;
  if (!t.requests.empty()) {
    t.running.clear();
    t.running.swap(t.requests);
    if (c.before_handlers) c.before_handlers();
    for (auto& m : t.running) m->RunHandler();
    if (c.after_handlers) c.after_handlers();
    t.running.clear();
  }
  if (!t.replies.empty()) {
    t.running.clear();
    t.running.swap(t.replies);
    if (c.before_reply) c.before_reply();
    for (auto& m : t.running) m->StartWrite();
    t.running.clear();
  }
}

// Runs the turn's work after the completions already queued on this thread.
template <class Executor>
void ScheduleTurn(const Executor& executor, const Shared& shared) {
  if (t_turn.scheduled) return;
  t_turn.scheduled = true;
  asio::post(executor, [&shared] { RunTurn(shared); });
}

// ---- one connection ---------------------------------------------------------------------

// A connection keeps the storage of its last request and reply up to this size
// for the next one; idle connections hold no more.
constexpr size_t kKeptText = 4096;

void Trim(std::string& s) {
  if (s.capacity() > kKeptText) std::string().swap(s);
  s.clear();
}

template <class Stream>
class Session : public TurnMember, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, std::shared_ptr<Shared> shared, std::string remote)
      : stream_(std::move(stream)),
        shared_(std::move(shared)),
        remote_(std::move(remote)),
        buffer_(shared_->config.limits.max_url + kHeaderFieldsAllowance + kFirstRead) {
    CurrentActivity().connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() {
    shared_->connections.fetch_sub(1, std::memory_order_relaxed);
    CurrentActivity().connections.fetch_sub(1, std::memory_order_relaxed);
  }

  void Start() {
    // The first request's headers, and a TLS handshake before them, share one deadline.
    Lowest().expires_after(Seconds(Limits().header_timeout_s));
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ReadHeader();
    } else {
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (!ec) self->ReadHeader();
      });
    }
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  const platform::http::Limits& Limits() const { return shared_->config.limits; }

  // Between requests: an idle keep-alive connection gets the idle time-out
  // until its next request begins, then the header time-out.
  void AwaitRequest() {
    if (buffer_.size() > 0) {
      Lowest().expires_after(Seconds(Limits().header_timeout_s));
      ReadHeader();
      return;
    }
    Lowest().expires_after(Seconds(Limits().idle_timeout_s));
    stream_.async_read_some(buffer_.prepare(kFirstRead), [self = this->shared_from_this()](error_code ec, size_t n) {
      if (ec) return;
      self->buffer_.commit(n);
      self->Lowest().expires_after(Seconds(self->Limits().header_timeout_s));
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(
        static_cast<uint32_t>(std::min<size_t>(Limits().max_url + kHeaderFieldsAllowance, UINT32_MAX)));
    // The path decides the limit; it is known once the headers are read.
    parser_->body_limit(shared_->LargestBodyLimit());
    request_start_ = Clock::now();
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) return ReadFailed(ec);
    auto& m = parser_->get();
    keep_alive_ = m.keep_alive();
    version10_ = m.version() == 10;
    head_ = m.method() == bhttp::verb::head;
    body_start_ = Clock::now();
    const size_t limit = shared_->BodyLimit(PathOf(m.target()));
    if (limit < shared_->LargestBodyLimit()) {
      if (parser_->content_length() && *parser_->content_length() > limit) return ReadFailed(bhttp::error::body_limit);
      parser_->body_limit(limit);  // a chunked body is held to it while read
    }
    if (parser_->is_done()) return Dispatch();
    if (m.version() == 11 && beast::iequals(m[bhttp::field::expect], "100-continue")) return SendContinue();
    ReadBody();
  }

  void SendContinue() {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Lowest().expires_after(Seconds(Limits().write_timeout_s));
    asio::async_write(stream_, asio::buffer(kContinue), [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return;
      self->body_start_ = Clock::now();
      self->ReadBody();
    });
  }

  // A body must average `body_min_rate` bytes/s once the grace has passed;
  // a client that stops sending is cut off, one that keeps sending is not.
  Clock::time_point BodyDeadline() const {
    const auto& l = Limits();
    Clock::time_point deadline = Clock::time_point::max();
    if (l.body_min_rate > 0) {
      double got = static_cast<double>(parser_->get().body().size());
      deadline = body_start_ + Seconds(l.header_timeout_s + got / l.body_min_rate);
    }
    if (shared_->config.read_timeout_s > 0)
      deadline = std::min(deadline, request_start_ + std::chrono::seconds(shared_->config.read_timeout_s));
    return deadline;
  }

  void ReadBody() {
    Clock::time_point deadline = BodyDeadline();
    if (deadline == Clock::time_point::max()) {
      Lowest().expires_never();
    } else {
      Lowest().expires_at(deadline);
    }
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->ReadFailed(ec);
      if (self->parser_->is_done()) return self->Dispatch();
      self->ReadBody();
    });
  }

  void ReadFailed(const error_code& ec) {
    keep_alive_ = false;
    head_ = false;
    // The refusal carries the caller's id when its headers were read.
    path_.clear();
    std::string_view sent;
    if (parser_ && parser_->is_header_done()) {
      for (const auto& f : parser_->get()) {
        if (SameHeaderName(f.name_string(), "X-Request-Id")) {
          sent = f.value();
          break;
        }
      }
      path_ = PathOf(parser_->get().target());
    }
    AssignRequestId(id_, sent);
    started_ = Clock::now();
    observed_ = true;
    switch (Classify(ec)) {
      case ReadFault::TooLarge: return Reply(PlainReply(413, "request body too large"));
      case ReadFault::HeaderTooLarge: return Reply(PlainReply(431, "request line or header fields too large"));
      case ReadFault::Malformed: return Reply(PlainReply(400, "400 Bad Request"));
      case ReadFault::Quiet: return;
    }
  }

  void Dispatch() {
    Lowest().expires_never();  // a handler may take as long as it needs
    Convert(parser_->release(), remote_, req_);
    parser_.reset();
    id_ = req_.id;
    path_ = req_.path;
    started_ = Clock::now();
    observed_ = true;
    in_flight_ = true;
    CurrentActivity().in_flight.fetch_add(1, std::memory_order_relaxed);
    if (!shared_->RunsLong(req_.path)) {
      t_turn.requests.push_back(this->shared_from_this());
      return ScheduleTurn(stream_.get_executor(), *shared_);
    }
    auto req = std::make_shared<Request>(std::move(req_));
    req_ = Request();
    // Nothing reads or closes the socket while its long handler runs (the
    // session lives in the task below), so the descriptor stays this one's.
    req->client_gone = [fd = Lowest().socket().native_handle()] { return PeerClosed(fd); };
    auto self = this->shared_from_this();
    bool taken = shared_->pool.TrySubmit([self, req] {
      Activity& a = CurrentActivity();
      a.long_running.fetch_add(1, std::memory_order_relaxed);
      Response res = self->shared_->Handle(*req);
      a.long_running.fetch_sub(1, std::memory_order_relaxed);
      asio::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable { self->Reply(std::move(res)); });
    });
    if (!taken) {
      CurrentActivity().long_refused.fetch_add(1, std::memory_order_relaxed);
      Reply(PlainReply(503, shared_->pool_full_text));
    }
  }

  void RunHandler() override {
    shared_->HandleInto(req_, res_);
    Trim(req_.body);
    Reply(std::move(res_));
  }

  // The reply goes out at the end of the turn, after the console flush.
  void Reply(Response&& res) {
    Persistence p = !keep_alive_ ? Persistence::Close
                    : version10_ ? Persistence::KeepAlive10
                                 : Persistence::KeepAlive11;
    SerializeInto(out_, res, head_, p, id_);
    if (observed_) {
      observed_ = false;
      if (shared_->config.observe) {
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started_).count();
        shared_->config.observe(path_, res.status, static_cast<int64_t>(nanos));
      }
    }
    if (in_flight_) {
      in_flight_ = false;
      CurrentActivity().in_flight.fetch_sub(1, std::memory_order_relaxed);
    }
    if (&res != &res_) res_ = std::move(res);  // its storage serves the next request
    Trim(res_.body);
    t_turn.replies.push_back(this->shared_from_this());
    ScheduleTurn(stream_.get_executor(), *shared_);
  }

  void StartWrite() override {
    Lowest().expires_after(Seconds(Limits().write_timeout_s));
    asio::async_write(stream_, asio::buffer(out_), [self = this->shared_from_this()](error_code ec, size_t) {
      Trim(self->out_);  // idle connections hold no large reply text
      if (ec) return;
      if (!self->keep_alive_) return self->Linger();
      self->AwaitRequest();
    });
  }

  // Closing right after a reply would make the kernel reset the connection if
  // the client is still sending (a refused body), and the reset can destroy the
  // reply before the client reads it. So: stop sending, read and drop what
  // still comes for a short while, then close.
  void Linger() {
    error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    Lowest().expires_after(kLingerTime);
    buffer_.clear();
    Discard();
  }

  void Discard() {
    Lowest().async_read_some(buffer_.prepare(kFirstRead), [self = this->shared_from_this()](error_code ec, size_t) {
      if (!ec) self->Discard();
    });
  }

  Stream stream_;
  std::shared_ptr<Shared> shared_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;   // the request being served (short handlers)
  Response res_;  // storage for the next reply
  std::string out_;
  Clock::time_point request_start_{};
  std::string id_;    // of the request being answered
  std::string path_;  // likewise, for the observer
  Clock::time_point started_{};
  bool observed_ = false;   // the reply still has to be reported to the observer
  bool in_flight_ = false;  // counted in Activity::in_flight
  Clock::time_point body_start_{};
  bool keep_alive_ = false;
  bool version10_ = false;
  bool head_ = false;
};

// ---- listening -----------------------------------------------------------------------------

std::string ListenPrefix(const std::string& shown_host, int port) {
  return "listen tcp " + shown_host + ":" + std::to_string(port) + ": ";
}

// Opens, binds and listens; "why" gets the operator-facing reason on failure.
bool BindOne(tcp::acceptor& acc, const tcp::endpoint& ep, bool dual_stack, std::string& why) {
  error_code ec;
  error_code closed;
  acc.close(closed);
  if (acc.open(ep.protocol(), ec)) {
    why = "socket: " + ErrnoText(ec.value());
    return false;
  }
  // Only SO_REUSEADDR (restart while old connections linger); never SO_REUSEPORT,
  // which would let a second process share the port instead of failing.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dual_stack) acc.set_option(asio::ip::v6_only(false), ec);
  if (acc.bind(ep, ec)) {
    why = "bind: " + ErrnoText(ec.value());
    acc.close(closed);
    return false;
  }
  if (acc.listen(asio::socket_base::max_listen_connections, ec)) {
    why = "listen: " + ErrnoText(ec.value());
    acc.close(closed);
    return false;
  }
  return true;
}

// An empty host listens on every interface: IPv6 and IPv4 through one
// dual-stack socket, or IPv4 alone where the machine has no IPv6.
Error Listen(tcp::acceptor& acc, const std::string& host, int port) {
  const std::string prefix = ListenPrefix(host, port);
  if (port < 0 || port > 65535) return Error::Of(prefix + "address " + std::to_string(port) + ": invalid port");
  const auto p = static_cast<unsigned short>(port);
  std::string why = "cannot listen";
  if (host.empty()) {
    if (BindOne(acc, tcp::endpoint(asio::ip::address_v6::any(), p), true, why)) return Error();
    if (BindOne(acc, tcp::endpoint(asio::ip::address_v4::any(), p), false, why)) return Error();
    return Error::Of(prefix + why);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Error::Of(prefix + "lookup " + host + ": " + ::gai_strerror(rc));
  bool bound = false;
  for (addrinfo* a = list; a && !bound; a = a->ai_next) {
    tcp::endpoint ep;
    ep.resize(a->ai_addrlen);
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    bound = BindOne(acc, ep, false, why);
  }
  ::freeaddrinfo(list);
  return bound ? Error() : Error::Of(prefix + why);
}

// Raises the soft open-file limit towards the hard one so the connection cap
// can be reached, and lowers the cap when the hard limit is smaller.
int FitConnectionCap(int wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return wanted;
  rlim_t need = static_cast<rlim_t>(wanted) + kDescriptorReserve;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : std::min(need, rl.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= need) return wanted;
  if (rl.rlim_cur <= kDescriptorReserve + 1) return 1;
  return static_cast<int>(rl.rlim_cur - kDescriptorReserve);
}

bool OutOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

class Acceptor {
 public:
  Acceptor(std::vector<asio::io_context*> contexts, std::shared_ptr<Shared> shared, ssl::context* tls)
      : contexts_(std::move(contexts)),
        shared_(std::move(shared)),
        tls_(tls),
        acceptor_(*contexts_.front()),
        retry_(*contexts_.front()) {}

  Error Open(const std::string& host, int port) { return Listen(acceptor_, host, port); }
  void Start() { AcceptNext(); }
  // Set when accepting failed for good; the server then stops.
  const Error& failure() const { return failure_; }

 private:
  void AcceptNext() {
    asio::io_context& target = *contexts_[next_++ % contexts_.size()];
    acceptor_.async_accept(target, [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
  }

  void OnAccept(error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (OutOfResources(ec)) {
      // Wait for descriptors to come back instead of spinning on the error.
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([this](error_code) { AcceptNext(); });
      return;
    }
    if (ec && ec != asio::error::connection_aborted && ec != asio::error::connection_reset) {
      failure_ = Error::Of("http: accept: " + ErrnoText(ec.value()));
      for (asio::io_context* c : contexts_) c->stop();
      return;
    }
    if (!ec) Admit(std::move(socket));
    AcceptNext();
  }

  void Admit(tcp::socket socket) {
    if (shared_->connections.fetch_add(1, std::memory_order_relaxed) >= shared_->max_connections) {
      shared_->connections.fetch_sub(1, std::memory_order_relaxed);
      return Refuse(socket);
    }
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    tcp::endpoint peer = socket.remote_endpoint(ec);
    std::string remote = ec ? std::string() : EndpointText(peer);
    auto executor = socket.get_executor();
    if (tls_) {
      auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls_), shared_,
          std::move(remote));
      asio::post(executor, [s] { s->Start(); });
    } else {
      auto s = std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), shared_,
                                                            std::move(remote));
      asio::post(executor, [s] { s->Start(); });
    }
  }

  // Over the cap: a short plain-text 503 where the client speaks plain HTTP,
  // then close. Never waits on the client.
  void Refuse(tcp::socket& socket) {
    CurrentActivity().connections_refused.fetch_add(1, std::memory_order_relaxed);
    const std::string busy = Serialize(PlainReply(503, "server busy: too many connections, try again later"), false,
                                       Persistence::Close, RequestId({}));
    if (!tls_) {
      ssize_t n = ::send(socket.native_handle(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)n;
    }
    error_code ignored;
    socket.close(ignored);
  }

  std::vector<asio::io_context*> contexts_;
  std::shared_ptr<Shared> shared_;
  ssl::context* tls_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  size_t next_ = 0;
  Error failure_;
};

// ---- stopping ------------------------------------------------------------------------------

// SIGTERM begins a drain: connections and requests are still taken (so a
// readiness probe learns that the service is stopping, and a request already
// sent is not cut off), and serving stops once no request is in flight or the
// drain has lasted limits.drain_timeout_s.
class Drain {
 public:
  Drain(asio::io_context& ctx, const ServerConfig& config, std::vector<asio::io_context*> contexts)
      : signals_(ctx), timer_(ctx), config_(config), contexts_(std::move(contexts)) {}

  void Arm() {
    if (config_.limits.drain_timeout_s <= 0) return;
    signals_.add(SIGTERM);
    signals_.async_wait([this](error_code ec, int) {
      if (!ec) Begin();
    });
  }
  // Whether serving stopped because a drain ended.
  bool Over() const { return over_; }

 private:
  static constexpr auto kPoll = std::chrono::milliseconds(20);

  void Begin() {
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(config_.limits.drain_timeout_s));
    if (config_.on_drain) config_.on_drain();
    Poll();
  }
  // A reply leaves its I/O thread at the end of that thread's turn, after the
  // request stopped counting as in flight: serving stops only when a second
  // look, one poll later, still finds nothing in flight.
  void Poll() {
    const bool idle = CurrentActivity().in_flight.load(std::memory_order_relaxed) == 0;
    idle_polls_ = idle ? idle_polls_ + 1 : 0;
    if (idle_polls_ >= 2 || Clock::now() >= deadline_) {
      over_ = true;
      for (asio::io_context* c : contexts_) c->stop();
      return;
    }
    timer_.expires_after(kPoll);
    timer_.async_wait([this](error_code ec) {
      if (!ec) Poll();
    });
  }

  asio::signal_set signals_;
  asio::steady_timer timer_;
  const ServerConfig& config_;
  std::vector<asio::io_context*> contexts_;
  Clock::time_point deadline_;
  int idle_polls_ = 0;
  bool over_ = false;
};

// ---- TLS -----------------------------------------------------------------------------------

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

// TLS 1.3 minimum, the server's cipher preference, the certificate chain and key.
Error SetUpTls(ssl::context& ctx, const ServerConfig& config) {
  // Report unreadable files with the system's reason, as an operator expects.
  for (const std::string* f : {&config.cert_file, &config.key_file, &config.client_ca_file}) {
    if (f->empty() && f == &config.client_ca_file) continue;
    auto r = ReadFile(*f);
    if (r.err) return r.err;
  }
  ERR_clear_error();
  SSL_CTX* c = ctx.native_handle();
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
  bool ok = SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
            SSL_CTX_use_certificate_chain_file(c, config.cert_file.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(c, config.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(c) == 1;
  if (ok && !config.client_ca_file.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.client_ca_file.c_str());
    ok = names != nullptr && SSL_CTX_load_verify_locations(c, config.client_ca_file.c_str(), nullptr) == 1;
    if (names) SSL_CTX_set_client_CA_list(c, names);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ok ? Error() : Error::Of("tls: " + OpenSslErrors());
}

// ---- threads ---------------------------------------------------------------------------------

// A handler's exception must not end the I/O thread.
void RunLoop(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
    }
  }
}

int IoThreads(const Limits& l) {
  if (l.io_threads > 0) return l.io_threads;
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

bool PeerClosed(int fd) {
  // POLLIN is not asked for: a pipelined request waiting is no hang-up.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Error Serve(const ServerConfig& config, Handler handler) {
  // Never freed: workers may still be running handlers when Serve returns on a
  // listener failure, and the process ends right after that.
  std::shared_ptr<Shared> shared(new Shared(config, std::move(handler)), [](Shared*) {});
  shared->max_connections = FitConnectionCap(std::max(1, config.limits.max_connections));
  shared->pool_full_text = "server busy: all " + std::to_string(shared->pool.max_threads()) +
                           " workers for long-running requests are in use, try again later";

  std::optional<ssl::context> tls;
  if (config.tls) {
    tls.emplace(ssl::context::tls_server);
    if (Error e = SetUpTls(*tls, config)) return e;
  }

  const int wanted = IoThreads(config.limits);
  std::vector<std::unique_ptr<asio::io_context>> owned;
  std::vector<asio::io_context*> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (int i = 0; i < wanted; ++i) {
    owned.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*owned.back()));
  }
  // Thread 0 is this one; a thread that cannot be started leaves its context out.
  contexts.push_back(owned[0].get());
  std::vector<std::thread> threads;
  for (int i = 1; i < wanted; ++i) {
    try {
      asio::io_context* c = owned[i].get();
      threads.emplace_back([c] { RunLoop(*c); });
      contexts.push_back(c);
    } catch (const std::system_error&) {
      guards[i].reset();
    }
  }

  Acceptor acceptor(contexts, shared, tls ? &*tls : nullptr);
  Drain drain(*owned[0], config, contexts);
  Error err = acceptor.Open(config.host, config.port);
  if (!err) {
    drain.Arm();
    acceptor.Start();
    RunLoop(*owned[0]);
    if (acceptor.failure()) {
      err = acceptor.failure();
    } else if (!drain.Over()) {
      err = Error::Of("http: server stopped serving");
    }
  }
  for (auto& o : owned) o->stop();
  for (auto& t : threads) t.join();
  return err;
}

}  // namespace zolt::platform::http
