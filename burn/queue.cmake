# Queues with ranks, the generic wait for a turn, and the writer status table.
add_library(queues STATIC
  Queue.cpp
  WaitForService.cpp
  WriterStatus.cpp)
target_link_libraries(queues PUBLIC core)

redodorud_test(queues_test
  Queue_test.cpp
  WaitForService_test.cpp
  WriterStatus_test.cpp
  LIBS queues)
