#include "web/StatusServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os/ServerSocket.h"
#include "os/TestLoopback.h"
#include "web/WebTestFixture.h"

namespace {

// Sends `request` to 127.0.0.1:port, ends it, and returns the whole answer.
std::string talk(int port, const std::string& request) {
  return loopback::talk(port, request, true);
}

class StatusServerTest : public WebFixture {};

TEST_F(StatusServerTest, EveryRequestIsRedirectedToTheMainPort) {
  configure("portNo=4711\n");
  auto listener = std::make_unique<ServerSocket>(0);
  int port = listener->localPort();
  // The thread serves forever; it stays blocked in accept when the test ends.
  ASSERT_TRUE((new StatusServer(std::move(listener)))->start());

  std::string answer =
      talk(port, "GET /status.html HTTP/1.0\r\nHost: burner:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.0 301 Moved Permanently\r\nLocation: http://burner:4711\r\n", 0),
            0u)
      << answer;
  EXPECT_TRUE(has(answer, "<h1>Error 301: Moved Permanently</h1>"));

  // A request that fails to parse gets no answer, and the port goes on.
  EXPECT_EQ(talk(port, "\r\n"), "");
  EXPECT_TRUE(has(talk(port, "HEAD / HTTP/1.0\r\n\r\n"), "Location: http://:4711\r\n"));
  EXPECT_TRUE(has(talk(port, "PUT /x HTTP/1.0\r\nHost: h\r\n\r\n"), "Location: http://:4711\r\n"));
}

}  // namespace
