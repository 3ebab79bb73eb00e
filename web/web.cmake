# The HTTP server, the page template engine with its message tables, the
# status object with its tables, the status port, and the configuration
# editor's form handler and form fields. The connection bookkeeping
# (protocol/Connections, in `server`) is used only for the configuration
# reload that pages and editor posts offer.
add_library(web STATIC
  ConfigEditor.cpp
  EditorMarkup.cpp
  HTTPResponse.cpp
  FileCache.cpp
  HTTPServer.cpp
  MessageTable.cpp
  PageBuilder.cpp
  Status.cpp
  StatusServer.cpp)
target_link_libraries(web PUBLIC http_request netio config server core)

redodorud_test(web_unit_test
  ConfigEditor_test.cpp
  EditorMarkup_test.cpp
  FileCache_test.cpp
  HTTPResponse_test.cpp
  HTTPServer_test.cpp
  MessageTable_test.cpp
  PageBuilder_test.cpp
  Status_test.cpp
  StatusServer_test.cpp
  LIBS web)
