// The HTTP front of the built binary on loopback, spoken to over raw sockets:
// pipelining, HTTP/1.0, methods, framing errors, limits, time-outs, floods and
// long handlers beside short ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/small_search.h"
#include "support/zolt_process.h"

namespace {

using zolttest::ZoltProcess;
using Clock = std::chrono::steady_clock;

// ---- a small raw client ------------------------------------------------------------

class Conn {
 public:
  // Opens a blocking TCP connection to the loopback address on the given port; the connect happens
  // here, so a test can check ok() before it sends anything.
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If connect fails the descriptor is closed at once, so ok() reports false and no half-open
    // socket is left behind; a failed socket() call leaves fd_ negative as well.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Close();
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends everything; false when the peer is gone.
  bool Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a write to a peer that has gone away into an error return instead of a
      // SIGPIPE, which would end the whole test process.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      // A zero or negative result stops at once, so the caller cannot tell how much of the data
      // went out before the failure.
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until `done(text)` holds, the peer closes, or `timeout_ms` passes.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done, int timeout_ms = 10000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // in_ is never cleared, so `done` always sees every byte received on this connection,
    // including what earlier calls read; HasReplies(2) after one earlier reply therefore waits for
    // one more.
    while (!done(in_) && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      // The remaining time is clamped to at least 1 ms because a negative poll timeout would block
      // with no limit; a timeout or an interrupted poll just loops back to check the deadline.
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // recv returns 0 on an orderly close and a negative value on a reset; both count as closed,
      // and nothing read before that is lost.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      in_.append(buf, static_cast<size_t>(n));
    }
    return in_;
  }
  // Whether the server closed the connection within `timeout_ms`.
  bool ClosedWithin(int timeout_ms) {
    // The predicate never holds, so this reads until the peer closes or the time runs out;
    // whatever arrives meanwhile is kept in received().
    ReadUntil([](const std::string&) { return false; }, timeout_ms);
    return closed_;
  }
  std::string& received() { return in_; }

 private:
  int fd_ = -1;
  // Everything received on the connection so far, across all reads.
  std::string in_;
  // Set once on end of stream or a read error and never reset, so a later call still reports the
  // close.
  bool closed_ = false;
};

// One parsed response: status stays 0 when the head does not start with "HTTP/1.1 ", and head
// excludes the blank line that ends it.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// Splits complete replies (Content-Length framed) off the front of `text`.
std::vector<Reply> Replies(const std::string& text, bool head_only_last = false) {
  std::vector<Reply> out;
  size_t pos = 0;
  for (;;) {
    // Each pass takes one head up to its blank line and then exactly Content-Length bytes of body;
    // a reply without that header is taken as having an empty body.
    size_t end = text.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    Reply r;
    r.head = text.substr(pos, end - pos);
    // atoi reads the leading digits after "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives 404.
    if (r.head.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(r.head.c_str() + 9);
    size_t cl = r.head.find("Content-Length: ");
    // 16 is the length of "Content-Length: "; strtoul stops at the CR, so "Content-Length: 18\r\n"
    // gives 18.
    size_t len = cl == std::string::npos ? 0 : std::strtoul(r.head.c_str() + cl + 16, nullptr, 10);
    // With this flag set, every reply is taken as bodiless, for heads that announce a length they
    // do not send.
    if (head_only_last) len = 0;
    // A reply whose body has not fully arrived ends the scan uncounted, so HasReplies keeps
    // waiting for the rest of it.
    if (end + 4 + len > text.size()) break;
    r.body = text.substr(end + 4, len);
    pos = end + 4 + len;
    out.push_back(r);
  }
  return out;
}

// Builds a ReadUntil predicate that holds once at least `n` complete replies have arrived; it
// re-parses the whole buffer on each read.
auto HasReplies(size_t n) {
  return [n](const std::string& t) { return Replies(t).size() >= n; };
}

// `extra` is pasted in as header lines, so each one must end in CRLF; the final CRLF closes the
// head and no body follows.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Content-Length is the body's byte count, so the server reads exactly the body and nothing after
// it.
std::string PostForm(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

long ResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

ZoltProcess::Options WithEnv(std::map<std::string, std::string> env) {
  ZoltProcess::Options o;
  o.env = std::move(env);
  return o;
}

// The start of the /areyoubusy body the tests expect from an idle service, which includes the port
// the process listens on.
std::string Idle(const ZoltProcess& z) { return "zolt,no,127.0.0.1," + std::to_string(z.Port()) + ",Windows,"; }

// ---- protocol ------------------------------------------------------------------------

class HttpFront : public ::testing::Test {
 protected:
  // One process is shared by every test in this suite, so these tests must leave it idle; tests
  // that make it busy or change settings start a process of their own.
  static void SetUpTestSuite() { zolt_ = new ZoltProcess(); }
  static void TearDownTestSuite() {
    delete zolt_;
    zolt_ = nullptr;
  }
  // A failed start aborts each test here with the start error, rather than leaving it to fail
  // later on a socket.
  void SetUp() override { ASSERT_TRUE(zolt_->Started()) << zolt_->StartError(); }
  static ZoltProcess* zolt_;
};
ZoltProcess* HttpFront::zolt_ = nullptr;

TEST_F(HttpFront, PipelinedRequestsAreAnsweredInOrder) {
  Conn c(zolt_->Port());
  ASSERT_TRUE(c.ok());
  // All five requests go out in a single send, so the server must parse them back to back from one
  // buffer and answer them in the order they arrived.
  ASSERT_TRUE(c.Send(Get("/areyoubusy") + Get("/nowhere") + PostForm("/areyoubusy", "a=1") + Get("/training/") +
                     Get("/areyoubusy")));
  auto replies = Replies(c.ReadUntil(HasReplies(5)));
  ASSERT_EQ(replies.size(), 5u) << c.received();
  // The POST to /areyoubusy is answered like the GET, and "/training/" with its trailing slash is
  // not a known route.
  const int want_status[] = {200, 404, 200, 404, 200};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(replies[i].status, want_status[i]) << i;
    if (want_status[i] == 404) {
      EXPECT_EQ(replies[i].body, "404 page not found");
    }
    if (want_status[i] == 200) {
      EXPECT_EQ(replies[i].body.rfind(Idle(*zolt_), 0), 0u) << replies[i].body;
    }
  }
  EXPECT_NE(replies[0].head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
}

TEST_F(HttpFront, EveryMethodIsHandledAlikeAndHeadHasNoBody) {
  // A fresh connection for each method; every method, including made-up ones, gets the same 200
  // and 404 as GET.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "FOO", "M-SEARCH"}) {
    Conn c(zolt_->Port());
    ASSERT_TRUE(c.Send(std::string(method) + " /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n" + method +
                       " /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = Replies(c.ReadUntil(HasReplies(2)));
    ASSERT_EQ(r.size(), 2u) << method << ": " << c.received();
    EXPECT_EQ(r[0].status, 200) << method;
    EXPECT_EQ(r[0].body.rfind(Idle(*zolt_), 0), 0u) << method;
    EXPECT_EQ(r[1].status, 404) << method;
    EXPECT_EQ(r[1].body, "404 page not found") << method;
  }
  Conn c(zolt_->Port());
  // The HEAD reply is checked as raw text: its Content-Length announces a body that never comes,
  // so Replies would take the next reply's first 18 bytes as that body.
  ASSERT_TRUE(c.Send("HEAD /nope HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/nope")));
  std::string text =
      c.ReadUntil([](const std::string& t) { return t.find("404 page not found") != std::string::npos; });
  // The HEAD reply announces the 18-byte body it leaves out; the GET reply follows at once.
  EXPECT_EQ(text.find("HTTP/1.1 404"), 0u) << text;
  EXPECT_NE(text.find("Content-Length: 18\r\n\r\nHTTP/1.1 404"), std::string::npos) << text;
}

TEST_F(HttpFront, Http10ClosesUnlessAskedToKeepAlive) {
  Conn plain(zolt_->Port());
  // An HTTP/1.0 request with no Host header and no Connection header; the server must answer it
  // and then close on its own.
  ASSERT_TRUE(plain.Send("GET /areyoubusy HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(plain.ClosedWithin(5000));
  auto r = Replies(plain.received());
  ASSERT_EQ(r.size(), 1u) << plain.received();
  EXPECT_EQ(r[0].status, 200);

  Conn kept(zolt_->Port());
  ASSERT_TRUE(kept.Send("GET /areyoubusy HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  // The first reply must arrive before the second request is sent, which shows the connection
  // stayed open after a 1.0 reply.
  kept.ReadUntil(HasReplies(1));
  ASSERT_TRUE(kept.Send("GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = Replies(kept.ReadUntil(HasReplies(2)));
  ASSERT_EQ(r.size(), 2u) << kept.received();
  // A kept-alive 1.0 reply must say so, since 1.0 clients close by default.
  EXPECT_NE(r[0].head.find("Connection: keep-alive"), std::string::npos);
  EXPECT_EQ(r[1].status, 404);

  Conn closing(zolt_->Port());
  // An HTTP/1.1 client asking to close must get the header echoed back and then see the server
  // close.
  ASSERT_TRUE(closing.Send(Get("/areyoubusy", "Connection: close\r\n")));
  EXPECT_TRUE(closing.ClosedWithin(5000));
  EXPECT_NE(closing.received().find("Connection: close"), std::string::npos);
}

TEST_F(HttpFront, UrlsAndFormsBeyondEightKilobytesAreServed) {
  Conn c(zolt_->Port());
  // Both requests are 200 KiB long, far beyond an 8 KiB line or header buffer, and are sent
  // pipelined in one write.
  ASSERT_TRUE(c.Send(Get("/areyoubusy?x=" + std::string(200 * 1024, 'u')) +
                     PostForm("/areyoubusy", "x=" + std::string(200 * 1024, 'f'))));
  auto r = Replies(c.ReadUntil(HasReplies(2)));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[1].status, 200);
}

TEST_F(HttpFront, BadFramingGets400AndTheConnectionCloses) {
  // A negative length, one that overflows, one with trailing junk, two different lengths, and a
  // length given together with chunked encoding.
  const std::string cases[] = {
      "Content-Length: -1\r\n",
      "Content-Length: 99999999999999999999999\r\n",
      "Content-Length: 12abc\r\n",
      "Content-Length: 3\r\nContent-Length: 4\r\n",
      "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
  };
  for (const std::string& headers : cases) {
    Conn c(zolt_->Port());
    // The four body bytes "abcd" are sent whatever length is claimed, so a server that accepted a
    // bad header would either wait or read stray bytes; the test expects exactly one 400 and then
    // a close.
    ASSERT_TRUE(c.Send("POST /areyoubusy HTTP/1.1\r\nHost: x\r\n" + headers + "\r\nabcd"));
    EXPECT_TRUE(c.ClosedWithin(5000)) << headers;
    auto r = Replies(c.received());
    ASSERT_EQ(r.size(), 1u) << headers << c.received();
    EXPECT_EQ(r[0].status, 400) << headers;
  }
}

TEST(HttpBodies, ChunkedFormBodyWinsOverTheQuery) {
  ZoltProcess zolt;  // the training endpoint marks the service busy: a process of its own
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  Conn c(zolt.Port());
  // The chunk sizes are hex: e is 14 for "csvfile=frombo" and 6 for "dy.csv", then the zero chunk
  // and an empty trailer. The joined body reads csvfile=frombody.csv, which must win over the
  // query's csvfile=fromquery.csv.
  ASSERT_TRUE(
      c.Send("POST /training?csvfile=fromquery.csv HTTP/1.1\r\nHost: x\r\n"
             "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
             "e\r\ncsvfile=frombo\r\n6\r\ndy.csv\r\n0\r\n\r\n"));
  auto r = Replies(c.ReadUntil(HasReplies(1)));
  ASSERT_EQ(r.size(), 1u) << c.received();
  EXPECT_EQ(r[0].status, 200);
  EXPECT_NE(r[0].head.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_EQ(r[0].body.rfind("{\"Filename\":\"frombody.csv\"", 0), 0u) << r[0].body;
}

// ---- limits -----------------------------------------------------------------------------

TEST(HttpLimits, HundredMegabyteBodyIs413BeforeItIsRead) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  const long before = ResidentKiB(zolt.Pid());
  Conn c(zolt.Port());
  // 100 << 20 is 104,857,600 bytes, only announced in the head; the body follows from the sender
  // thread.
  const size_t total = 100u << 20;
  ASSERT_TRUE(
      c.Send("POST /plexapredict HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
             "Content-Length: " +
             std::to_string(total) + "\r\n\r\n"));
  // The body is sent from another thread so that this thread can read the early 413 while the
  // sender is still blocked on a full socket; once the server stops reading or closes, Send fails
  // and the thread returns.
  std::thread sender([&c, total] {
    const std::string chunk(1 << 20, 'x');
    for (size_t sent = 0; sent < total; sent += chunk.size())
      if (!c.Send(chunk)) return;  // the server may stop reading: fine
  });
  auto r = Replies(c.ReadUntil(HasReplies(1)));
  // The thread is joined before any ASSERT can return from the test, because destroying a joinable
  // std::thread calls std::terminate.
  sender.join();
  ASSERT_EQ(r.size(), 1u) << c.received().substr(0, 300);
  EXPECT_EQ(r[0].status, 413);
  EXPECT_EQ(r[0].body, "request body too large");
  // The resident size may grow by at most 20 × 1024 KiB, that is 20 MiB, against a 100 MiB body.
  EXPECT_LT(ResidentKiB(zolt.Pid()), before + 20 * 1024) << "the body must not be buffered";

  // A chunked body has no length up front: it is cut off at the limit.
  Conn chunked(zolt.Port());
  ASSERT_TRUE(chunked.Send("POST /areyoubusy HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string piece(64 * 1024, 'y');
  char size_line[32];
  // For 65,536 bytes the size line is "10000\r\n".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  // At most 20 chunks of 64 KiB, 1,280 KiB in all, are sent; the test expects the 413 within that
  // amount, and sending stops once the server closes.
  for (int i = 0; i < 20; ++i)
    if (!chunked.Send(size_line + piece + "\r\n")) break;
  r = Replies(chunked.ReadUntil(HasReplies(1)));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 413);
  // A fresh request afterwards shows the process is still serving.
  EXPECT_EQ(zolt.Get("/areyoubusy").status, 200);
}

TEST(HttpLimits, LimitsAreSettingsAndLongUrlsAreAccepted) {
  // Body limit of 100 bytes and URL limit of 2048, both given through the environment.
  ZoltProcess zolt(WithEnv({{"ZOLT_HTTP_MAX_BODY", "100"}, {"ZOLT_HTTP_MAX_URL", "2048"}}));
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  Conn c(zolt.Port());
  // 101 bytes is one over the limit, so it is refused; the next request, at exactly 100, must
  // pass.
  ASSERT_TRUE(c.Send(PostForm("/areyoubusy", std::string(101, 'a'))));
  auto r = Replies(c.ReadUntil(HasReplies(1)));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 413);
  Conn small(zolt.Port());
  ASSERT_TRUE(small.Send(PostForm("/areyoubusy", std::string(100, 'a'))));
  r = Replies(small.ReadUntil(HasReplies(1)));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 200);
  Conn url(zolt.Port());
  // The target is over 100 KiB, far over the 2048 set here, and the reply expected is 431.
  ASSERT_TRUE(url.Send(Get("/areyoubusy?x=" + std::string(100 * 1024, 'u'))));
  r = Replies(url.ReadUntil(HasReplies(1)));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 431);
}

// ---- time-outs, floods, long handlers ---------------------------------------------

TEST(HttpTimeouts, SlowClientsAreClosedWhileOthersAreServed) {
  // Short header and idle time-outs and a minimum body rate, so that stalled connections are cut
  // while the test runs.
  ZoltProcess zolt(WithEnv(
      {{"ZOLT_HTTP_HEADER_TIMEOUT", "1"}, {"ZOLT_HTTP_IDLE_TIMEOUT", "1"}, {"ZOLT_HTTP_BODY_MIN_RATE", "1000"}}));
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<Conn>(zolt.Port()));
    // The head lacks its closing blank line, so each of these 50 connections waits on the header
    // time-out.
    ASSERT_TRUE(slow.back()->Send("GET /areyoubusy HTTP/1.1\r\nHost: x\r\n"));  // never finished
  }
  Conn body(zolt.Port());  // headers complete, the body stalls
  // 3 of 100,000 announced body bytes, then nothing: a stalled body.
  ASSERT_TRUE(body.Send("POST /areyoubusy HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc"));
  Conn idle(zolt.Port());  // one request, then nothing
  ASSERT_TRUE(idle.Send(Get("/areyoubusy")));
  // This connection is served once and then waits for the idle time-out.
  idle.ReadUntil(HasReplies(1));
  Conn silent(zolt.Port());  // connects and never sends

  // A normal request must be answered while all 53 stalled connections are still open.
  EXPECT_EQ(zolt.Get("/areyoubusy", 5).status, 200);
  for (auto& c : slow) EXPECT_TRUE(c->ClosedWithin(5000));
  EXPECT_TRUE(body.ClosedWithin(5000));
  EXPECT_TRUE(idle.ClosedWithin(5000));
  EXPECT_TRUE(silent.ClosedWithin(5000));
  // The cut-off connections got no bytes that parse as a reply.
  EXPECT_TRUE(Replies(slow[0]->received()).empty()) << "a time-out closes without a reply";
  EXPECT_EQ(zolt.Get("/areyoubusy", 5).status, 200);
}

TEST(HttpFlood, ConnectionFloodUnderProcessLimitsIsSurvived) {
  ZoltProcess::Options o;
  // prlimit runs the service with at most 256 open descriptors and 400 processes, so 600
  // connections cannot all be accepted.
  o.wrapper = {"/usr/bin/prlimit", "--nofile=256:256", "--nproc=400:400", "--"};
  ZoltProcess zolt(o);
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 600; ++i) {
    flood.push_back(std::make_unique<Conn>(zolt.Port()));
    // Only every third connection, and only one that connected, sends an unfinished head; the
    // others stay silent.
    if (i % 3 == 0 && flood.back()->ok()) flood.back()->Send("GET /areyoubusy HTTP/1.1\r\nHost: x\r\n");
  }
  // Connections over the cap are answered 503 and closed, never left hanging.
  int refused = 0;
  // Gives the server time to accept, refuse and write its 503s before the replies are collected.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto& c : flood) {
    // A 1 ms read per connection collects whatever is already waiting without stalling 600 times.
    c->ReadUntil([](const std::string& t) { return !t.empty(); }, 1);
    if (c->received().find("503 Service Unavailable") != std::string::npos) ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(zolt.Running());
  // Closing every client frees the server's descriptors; the loop below allows up to 100 tries 50
  // ms apart for it to serve again.
  flood.clear();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = zolt.Get("/areyoubusy", 5).status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(zolt.Running());
}

// Date, A, B, Sales with Sales = 1 + 0.5 A + 0.25 B.
std::string LinearCsv(int rows) {
  std::string csv = "Date,A,B,Sales\n";
  for (int i = 0; i < rows; ++i) {
    // Row 3 gives A = 21 and B = 39, so Sales = 1 + 10.5 + 9.75 = 21.25, written by std::to_string
    // as "21.250000".
    int a = (i * 7) % 100, b = (i * 13) % 40;
    csv += "d" + std::to_string(i) + "," + std::to_string(a) + "," + std::to_string(b) + "," +
           std::to_string(1 + 0.5 * a + 0.25 * b) + "\n";
  }
  return csv;
}

TEST(HttpLongHandlers, PredictionsAnswerDuringATrainingAndAFullPoolAnswers503) {
  // A single worker for long requests and a single I/O thread, so one training fills the pool.
  ZoltProcess zolt(WithEnv({{"ZOLT_HTTP_LONG_WORKERS", "1"}, {"ZOLT_HTTP_IO_THREADS", "1"}}));
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  zolttest::WriteText(zolt.Path("sales.csv"), LinearCsv(300));
  zolttest::SeedSmallSearch(zolt, "sales", 40, 40);  // a training long enough to ask predictions during it
  std::atomic<bool> training{true};
  zolttest::HttpReply trained;
  // The training runs on its own thread; `training` turns false only after its reply has arrived.
  std::thread t([&] {
    trained = zolt.PostForm("/training", {{"csvfile", "sales.csv"}, {"depvar", "Sales"}, {"modelruns", "1"}});
    training = false;
  });
  // The training has begun once the service reports itself busy; its worker is
  // the only one, so another long request is refused at once.
  while (training && zolt.Get("/areyoubusy", 5).body.rfind("zolt,yes", 0) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Sent while the training holds the only long-request worker, so it is expected to come back 503
  // at once rather than waiting.
  zolttest::HttpReply busy = zolt.PostForm("/zoltoptimize", {{"algokey", "x"}});
  int answered = 0;
  while (training) {
    auto r = zolt.Get("/plexapredict?algokey=none&fullpathtomodels=./models&islogistic=1", 5);
    EXPECT_EQ(r.status, 200);
    // `training` is read again after the reply, so a prediction answered after the training ended
    // is not counted.
    if (training && r.status == 200) ++answered;
  }
  t.join();
  EXPECT_EQ(trained.status, 200) << trained.error;
  // With no prediction asked during the training, the 503 check is not meaningful either, so the
  // test is skipped.
  if (answered == 0) GTEST_SKIP() << "the training ended before a prediction could be asked";
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "server busy: all 1 workers for long-running requests are in use, try again later");
}

// SIGTERM with a training in flight: the service goes on answering, its
// readiness probe says it is shutting down, the training's reply still comes,
// and the process then ends by itself with status 0.
TEST(HttpStopping, SigtermFinishesTheRequestInFlightWhileReadinessFails) {
  // A drain time-out long enough for the training to finish after the signal.
  ZoltProcess zolt(WithEnv({{"ZOLT_HTTP_DRAIN_TIMEOUT", "60"}}));
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  zolttest::WriteText(zolt.Path("sales.csv"), LinearCsv(300));
  zolttest::SeedSmallSearch(zolt, "sales", 40, 40);  // a training long enough to probe during it
  // Readiness is 200 before the signal, so a later 503 can only come from the shutdown.
  ASSERT_EQ(zolt.Get("/v2/health/ready").status, 200);
  std::atomic<bool> training{true};
  zolttest::HttpReply trained;
  std::thread t([&] {
    trained = zolt.PostForm("/training", {{"csvfile", "sales.csv"}, {"depvar", "Sales"}, {"modelruns", "1"}});
    training = false;
  });
  // Waits until /areyoubusy starts with "zolt,yes" so the signal arrives while the training is in
  // flight; the loop also ends if the training finishes first.
  while (training && zolt.Get("/areyoubusy", 5).body.rfind("zolt,yes", 0) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(::kill(zolt.Pid(), SIGTERM), 0);
  const auto signalled = Clock::now();
  // The server's own thread takes the signal: a probe sent at once may still
  // find the service ready, but once it is not ready it stays so.
  int not_ready = 0;
  std::string why;
  while (training) {
    zolttest::HttpReply probe = zolt.Get("/v2/health/ready", 5);
    // Status 0 here is taken as no reply at all.
    if (probe.status == 0) continue;  // the service ended between the training's reply and this probe
    // Once one probe has said 503, every later one must say 503 as well.
    if (not_ready > 0) EXPECT_EQ(probe.status, 503) << probe.body;
    if (probe.status == 503) ++not_ready, why = probe.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The time from the signal to the training's reply; a short drain explains why no probe saw the
  // service not ready.
  const auto drained = Clock::now() - signalled;
  t.join();
  EXPECT_EQ(trained.status, 200) << trained.error;  // finished, not cut off
  // The process is given up to 20 s to exit by itself before Stop is asked for its exit status.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (zolt.Running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(zolt.Stop(), 0);
  // Skipped only when no probe saw a 503 and the drain took under a second.
  if (not_ready == 0 && drained < std::chrono::seconds(1))
    GTEST_SKIP() << "the training ended before a probe was answered";
  EXPECT_GT(not_ready, 0) << "ready all along a drain of " << std::chrono::duration<double>(drained).count() << " s";
  EXPECT_EQ(why, R"({"error":"the service is shutting down"})");
}

}  // namespace
