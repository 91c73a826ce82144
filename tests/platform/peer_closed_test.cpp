// How the server tells that a client has hung up while its long request runs:
// from the socket's state alone, on real loopback connections. A request
// waiting behind the running one (pipelining) must not read as a hang-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/http.h"

namespace {

using zolt::platform::http::PeerClosed;

// One accepted loopback connection: `client` is the caller's end, `server`
// the end PeerClosed looks at.
struct Connection {
  int client = -1;
  int server = -1;
  Connection() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~Connection() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  void Send(const std::string& text) const {
    if (::send(client, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      ADD_FAILURE() << "send: " << std::strerror(errno);
  }
  void CloseClient() {
    ::close(client);
    client = -1;
  }
  // Waits until the server end has something to report (data, end or error),
  // so the check below sees what the client did rather than a race with it.
  void Settle() const {
    pollfd p{server, POLLIN | POLLRDHUP, 0};
    (void)::poll(&p, 1, 5000);
  }
};

TEST(PeerClosed, TellsAHangUpFromAWaitingRequest) {
  const std::string next = "GET /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::function<void(Connection&)> client;
    bool closed;
    size_t waiting;  // bytes the server end can still read afterwards
  };
  const Case cases[] = {
      {"connected and quiet", [](Connection&) {}, false, 0},
      {"a pipelined request waits", [&](Connection& c) { c.Send(next); }, false, next.size()},
      {"the client shut down its sending half", [](Connection& c) { ::shutdown(c.client, SHUT_WR); }, true, 0},
      {"the client closed", [](Connection& c) { c.CloseClient(); }, true, 0},
      {"the client sent a request, then closed", [&](Connection& c) { c.Send(next), c.CloseClient(); }, true,
       next.size()},
      {"the client reset the connection",
       [](Connection& c) {
         const linger abort{1, 0};
         ::setsockopt(c.client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         c.CloseClient();
       },
       true, 0},
  };
  for (const Case& k : cases) {
    Connection c;
    k.client(c);
    if (k.closed || k.waiting > 0) c.Settle();
    EXPECT_EQ(PeerClosed(c.server), k.closed) << k.what;
    // Asking read nothing: what waited is still there.
    if (k.waiting > 0) {
      char buf[256];
      EXPECT_EQ(::recv(c.server, buf, sizeof buf, MSG_DONTWAIT), static_cast<ssize_t>(k.waiting)) << k.what;
    }
  }
}

}  // namespace
