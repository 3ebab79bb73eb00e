add_library(daemon_lib STATIC
  Daemon.cpp
  REDodorud.cpp
  Services.cpp
  Signals.cpp)
target_link_libraries(daemon_lib PUBLIC web handler server checks detection http_request netio config core)

add_executable(REDodorud main.cpp)
target_link_libraries(REDodorud PRIVATE daemon_lib)
