#include "daemon/FrontConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/Timeouts.h"
#include "web/FileCache.h"
#include "web/WebTestFixture.h"

namespace {

using Clock = FrontConnection::Clock;
using Next = FrontConnection::Next;

// One connection of the front on a socket pair: the test is the peer, and
// drives the connection's clock itself (times far beyond a deadline are
// passed in, nothing waits).
class FrontConnectionTest : public WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    configure();
    writeHttp("small.txt", "small file\n");
    writeHttp("big.txt", std::string(200 * 1024, 'x'));
    connect();
  }
  // A fresh connection and its peer.
  void connect() {
    disconnect();
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds));
    peer_ = fds[1];
    // A small send buffer on the server's side, so that an answer that the
    // peer does not read fills it.
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int flags = ::fcntl(peer_, F_GETFL);
    ::fcntl(peer_, F_SETFL, flags & ~O_NONBLOCK);
    sockaddr_in address = {};
    connection_ = std::make_unique<FrontConnection>(fds[0], address, Undecided(), start_);
  }
  void TearDown() override {
    disconnect();
    WebFixture::TearDown();
  }
  void disconnect() {
    connection_.reset();
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(peer_, bytes.data(), bytes.size()));
  }
  // What the peer can read now, without waiting.
  std::string receiveNow() {
    std::string bytes;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(peer_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
      bytes.append(chunk, static_cast<size_t>(n));
    return bytes;
  }
  Clock::time_point at(long long millis) { return start_ + std::chrono::milliseconds(millis); }

  const Clock::time_point start_ = Clock::now();
  std::unique_ptr<FrontConnection> connection_;
  int peer_ = -1;
};

TEST_F(FrontConnectionTest, AnswersASmallFileAndDrainsUntilThePeerCloses) {
  send("GET /small.txt HTTP/1.0\r\n");
  EXPECT_EQ(Next::Wait, connection_->readable(at(1)));  // the header is not complete
  EXPECT_EQ(at(1) + Timeouts::get().httpRequest, connection_->deadline());
  EXPECT_EQ("", receiveNow());
  send("\r\n");
  EXPECT_EQ(Next::Wait, connection_->readable(at(2)));  // answered, now draining
  std::string answer = receiveNow();
  EXPECT_EQ(0u, answer.rfind("HTTP/1.0 200 OK\r\n", 0)) << answer;
  EXPECT_EQ("small file\n", answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_FALSE(connection_->wantsWrite());
  ::shutdown(peer_, SHUT_WR);
  EXPECT_EQ(Next::Close, connection_->readable(at(3)));
}

TEST_F(FrontConnectionTest, AnAnswerThePeerDoesNotReadIsAbandonedAfterTheWriteTime) {
  send("GET /big.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Next::Wait, connection_->readable(at(1)));
  ASSERT_TRUE(connection_->wantsWrite());
  EXPECT_EQ(at(1) + Timeouts::get().write, connection_->deadline());
  // Reading a little lets more go out, and the write time starts again.
  std::string got = receiveNow();
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(Next::Wait, connection_->writable(at(500)));
  EXPECT_EQ(at(500) + Timeouts::get().write, connection_->deadline());
  // Then the peer stops reading for good: the answer is given up and the
  // connection drains.
  auto late = connection_->deadline() + std::chrono::milliseconds(1);
  EXPECT_EQ(Next::Wait, connection_->expired(late));
  EXPECT_FALSE(connection_->wantsWrite());
  EXPECT_EQ(Next::Close, connection_->expired(connection_->deadline()));
}

// A peer that takes a little now and then keeps the answer going, but not
// beyond its total time: each write's wait ends there at the latest, and
// then the answer is given up.
TEST_F(FrontConnectionTest, AnAnswerHasATotalTimeThatReadingALittleDoesNotRestart) {
  send("GET /big.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Next::Wait, connection_->readable(at(1)));
  ASSERT_TRUE(connection_->wantsWrite());
  const Timeouts& t = Timeouts::get();
  const auto end = at(1) + t.answerLimit(200 * 1024 + 200);  // a header of < 200 bytes
  long long now = 1;
  std::string got;
  while (connection_->wantsWrite()) {
    ASSERT_LT(now, 3600 * 1000) << "the answer never ended";
    ASSERT_LE(connection_->deadline(), end);
    // Half a write time later the peer takes a few bytes.
    now += t.write.count() / 2;
    char few[16];
    ssize_t n = ::recv(peer_, few, sizeof few, MSG_DONTWAIT);
    if (n > 0) got.append(few, static_cast<size_t>(n));
    if (at(now) >= connection_->deadline())
      connection_->expired(at(now));
    else
      connection_->writable(at(now));
  }
  // Given up before the whole file went out.
  std::string rest = receiveNow();
  EXPECT_LT(got.size() + rest.size(), 200u * 1024);
}

// Every answer of a cached file sends the cache's bytes: connections that
// do not read hold a reference each, not a copy each.
TEST_F(FrontConnectionTest, AnswersOfACachedFileShareItsBytes) {
  const std::string path = http_ + "/" + "/big.txt";  // httpDir + "/" + URI, as the server names it
  std::vector<std::unique_ptr<FrontConnection>> answering;
  std::vector<int> peers;
  for (int i = 0; i < 3; ++i) {
    connect();
    send("GET /big.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(Next::Wait, connection_->readable(at(1)));
    ASSERT_TRUE(connection_->wantsWrite());
    answering.push_back(std::move(connection_));
    peers.push_back(peer_);
    peer_ = -1;
  }
  auto cached = FileCache::readSmall(path, FrontConnection::kMaxFileInMemory);
  ASSERT_NE(nullptr, cached);
  // The cache's entry, this copy, and the three answers.
  EXPECT_EQ(5, cached.use_count());
  answering.clear();
  for (int fd : peers) ::close(fd);
  EXPECT_EQ(2, cached.use_count());
}

// A connection that would need a thread while none may take it: HTTP gets
// the 503 page, the client protocol the end of its connection.
TEST_F(FrontConnectionTest, AConnectionNoThreadMayTakeIsRefused) {
  send("GET /api/server HTTP/1.0\r\n\r\n");
  ASSERT_EQ(Next::HandOff, connection_->readable(at(1)));
  EXPECT_EQ(Next::Wait, connection_->refuse(at(1)));
  std::string answer = receiveNow();
  EXPECT_EQ(0u, answer.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0)) << answer;
  EXPECT_NE(std::string::npos, answer.find("Error 503")) << answer;

  char byte;
  connect();
  ASSERT_EQ(Next::HandOff, connection_->expired(connection_->deadline()));
  EXPECT_EQ(Next::Wait, connection_->refuse(connection_->deadline()));
  EXPECT_EQ(0, ::recv(peer_, &byte, 1, MSG_DONTWAIT));  // the end, and nothing before it

  connect();
  send("QVNP / HTTP/1.0\r\n");
  ASSERT_EQ(Next::HandOff, connection_->readable(at(1)));
  EXPECT_EQ(Next::Wait, connection_->refuse(at(1)));
  EXPECT_EQ(0, ::recv(peer_, &byte, 1, MSG_DONTWAIT));
}

TEST_F(FrontConnectionTest, SilenceHandsTheConnectionToTheClientProtocol) {
  EXPECT_EQ(at(0) + Timeouts::get().decision, connection_->deadline());
  EXPECT_EQ(Next::Wait, connection_->readable(at(1)));  // woken with nothing to read
  EXPECT_EQ(Next::HandOff, connection_->expired(connection_->deadline()));
  std::unique_ptr<Thread> work = connection_->handOff();
  EXPECT_NE(nullptr, dynamic_cast<REDodorud*>(work.get()));
  EXPECT_EQ(-1, connection_->descriptor());  // the thread's socket owns it now
  ::close(peer_);                            // the graceful close of the unrun work ends at once
  peer_ = -1;
}

TEST_F(FrontConnectionTest, RequestsThatNeedAThreadAreHandedOn) {
  for (const char* request :
       {"QVNP\r\nsetProtocol 3\n", "POST /config/x.html HTTP/1.0\r\nContent-Length: 3\r\n\r\nab",
        "GET /api/sessions HTTP/1.0\r\n\r\n", "BREW /pot HTTP/1.0\r\n\r\n"}) {
    connect();
    send(request);
    EXPECT_EQ(Next::HandOff, connection_->readable(at(1))) << request;
    std::unique_ptr<Thread> work = connection_->handOff();
    disconnect();  // the peer first: the work's graceful close then ends at once
  }
}

TEST_F(FrontConnectionTest, ARequestThatDoesNotParseGetsNoAnswer) {
  send("GET /small.txt HTTP/1.0 extra\r\n\r\n");
  EXPECT_EQ(Next::Wait, connection_->readable(at(1)));
  ::shutdown(peer_, SHUT_WR);
  EXPECT_EQ(Next::Close, connection_->readable(at(2)));
  EXPECT_EQ("", receiveNow());
}

}  // namespace
