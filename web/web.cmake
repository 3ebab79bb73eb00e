# The HTTP server, the page template engine with its message tables, the
# status object with its tables, and the status port. The connection
# bookkeeping (protocol/Connections, in `server`) is used only for the
# configuration reload that pages and editor posts offer.
add_library(web STATIC
  HTTPResponse.cpp
  FileCache.cpp
  HTTPServer.cpp
  MessageTable.cpp
  PageBuilder.cpp
  Status.cpp
  StatusServer.cpp)
target_link_libraries(web PUBLIC http_request netio config server core)

redodorud_test(web_unit_test
  FileCache_test.cpp
  HTTPResponse_test.cpp
  HTTPServer_test.cpp
  MessageTable_test.cpp
  PageBuilder_test.cpp
  Status_test.cpp
  StatusServer_test.cpp
  LIBS web)
