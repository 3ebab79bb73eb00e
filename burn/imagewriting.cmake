# Image creation (mkisofs) and the cdrecord runs that write and blank CDs.
add_library(writing_runs STATIC
  JobTime.cpp
  ImageMaker.cpp
  CdWriter.cpp
  GrowisofsParser.cpp
  DvdWriter.cpp)
target_link_libraries(writing_runs PUBLIC inspection process queues config core)

redodorud_test(writing_runs_test
  JobTime_test.cpp
  ImageMaker_test.cpp
  CdWriter_test.cpp
  GrowisofsParser_test.cpp
  DvdWriter_test.cpp
  LIBS writing_runs)
add_dependencies(writing_runs_test cdrecord-dummy simdrive growisofs-dummy dvd+rw-format-dummy)

# A streamed burn of a large tree against genisoimage writing the same
# tree into a file; run by hand (writing_runs_benchmark --help).
add_executable(writing_runs_benchmark WritingBenchmark.cpp)
target_link_libraries(writing_runs_benchmark PRIVATE writing_runs Threads::Threads)
set_target_properties(writing_runs_benchmark PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(writing_runs_benchmark cdrecord-dummy simdrive)
