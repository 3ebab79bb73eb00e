# The connection handler's burn layers.
add_library(handler STATIC
  DVDplusRW.cpp
  ServerPro.cpp)
target_link_libraries(handler PUBLIC server config core)
