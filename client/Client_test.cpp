#include "client/Client.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/ClientFailure.h"
#include "client/FakeServer.h"
#include "client/ServerAddress.h"

namespace {

// A mistyped password at the prompt gets another try (the prompt asks
// again); the third wrong one, or an empty answer, ends the login.
TEST(Client, AWrongPasswordIsAskedForAgain) {
  struct Case {
    std::vector<std::string> answers;  // what the prompt gives, in order
    bool loggedIn;
    int logins;  // login commands the server saw
  } cases[] = {
      {{"right"}, true, 2},
      {{"wrong again", "right"}, true, 3},
      {{"wrong again", "still wrong", "right"}, false, 3},
      {{""}, false, 1},
  };
  for (const Case& c : cases) {
    FakeServer server;
    int logins = 0;
    std::thread serverSide([&] {
      std::unique_ptr<Peer> peer = server.accept();
      if (!peer) return;
      peer->handshake();
      for (std::string line; !(line = peer->readLine()).empty();) {
        if (line.rfind("login ", 0) != 0) continue;
        ++logins;
        peer->send(line == "login ann right" ? "OK LOGIN completed" : "ERR Invalid password.");
        if (line == "login ann right") break;
      }
    });
    size_t asked = 0;
    LoginData login{"ann", "first",
                    [&] { return asked < c.answers.size() ? c.answers[asked++] : std::string(); }};
    bool loggedIn = false;
    {
      Client client(ServerAddress::parse("127.0.0.1:" + std::to_string(server.port())));
      try {
        client.start(login);
        loggedIn = client.loggedIn();
      } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        EXPECT_NE(e->getMessage().str().find("login as ann failed: Invalid password."),
                  std::string::npos);
      }
    }
    serverSide.join();
    EXPECT_EQ(loggedIn, c.loggedIn) << c.answers.size();
    EXPECT_EQ(logins, c.logins) << c.answers.size();
  }
}

}  // namespace
