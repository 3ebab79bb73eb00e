# Socket streams and the listening socket: the leaf I/O library that the
# daemon, the web side and the configuration writer share.
add_library(netio STATIC
  InputStream.cpp
  PrintWriter.cpp
  ServerSocket.cpp
  Socket.cpp)
target_link_libraries(netio PUBLIC core)

redodorud_test(netio_test
  InputStream_test.cpp
  PrintWriter_test.cpp
  ServerSocket_test.cpp
  Socket_test.cpp
  LIBS netio core)
