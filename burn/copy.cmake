# cdrdao's output parser, the cdrdao runner and the on-the-fly copy run.
add_library(cdrdao_copy STATIC
  CdrdaoParser.cpp
  Cdrdao.cpp
  CdrdaoCopy.cpp)
target_link_libraries(cdrdao_copy PUBLIC writing_runs process queues config core)

redodorud_test(cdrdao_copy_test
  CdrdaoParser_test.cpp
  CdrdaoCopy_test.cpp
  LIBS cdrdao_copy)
add_dependencies(cdrdao_copy_test cdrdao-dummy simdrive)
