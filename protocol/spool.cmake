# Sessions (spooled projects) and the spool store.
add_library(spool STATIC
  SessionInfo.cpp
  Session.cpp
  Store.cpp)
target_link_libraries(spool PUBLIC core config queues audio)

redodorud_test(spool_test
  SessionInfo_test.cpp
  Session_test.cpp
  Store_test.cpp
  LIBS spool)
