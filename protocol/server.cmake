add_library(server STATIC
  Accounts.cpp
  ArgumentCodec.cpp
  ClientWriter.cpp
  CommandInput.cpp
  Connections.cpp
  LineStrArchive.cpp
  Server.cpp
  ServerCommands.cpp)
target_link_libraries(server PUBLIC spool queues core config process crypt)

redodorud_test(protocol_test
  Accounts_test.cpp
  ArgumentCodec_test.cpp
  ClientWriter_test.cpp
  CommandInput_test.cpp
  LineStrArchive_test.cpp
  LIBS server)
