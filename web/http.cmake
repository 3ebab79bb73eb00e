# HTTP request parsing: the word reader and the request, shared by the HTTP
# server and the status port.
add_library(http_request STATIC
  HTTPRequest.cpp
  RequestTokenizer.cpp)
target_link_libraries(http_request PUBLIC netio core)

redodorud_test(http_request_test
  HTTPRequest_test.cpp
  LIBS http_request netio core)
