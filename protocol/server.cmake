add_library(server STATIC
  Accounts.cpp
  ArgumentCodec.cpp
  CommandInput.cpp
  Connections.cpp
  Server.cpp
  ServerCommands.cpp
  LoginThrottle.cpp)
target_link_libraries(server PUBLIC spool queues core config process crypt)

redodorud_test(protocol_test
  Accounts_test.cpp
  ArgumentCodec_test.cpp
  LIBS server)
