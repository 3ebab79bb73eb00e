# The connection handler's burn layers, the writer queues and the jobs.
add_library(handler STATIC
  BurnJob.cpp
  CopyJob.cpp
  DVDplusRW.cpp
  ServerPro.cpp
  WriterQueues.cpp)
target_link_libraries(handler PUBLIC server cdrdao_copy writing_runs inspection queues config core)

redodorud_test(writer_queues_test WriterQueues_test.cpp LIBS handler)
