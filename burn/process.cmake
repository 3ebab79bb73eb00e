# The process runner: child processes with pipes and a line reader.
add_library(process STATIC
  LineReader.cpp
  Process.cpp)
target_link_libraries(process PUBLIC core)

redodorud_test(process_test
  LineReader_test.cpp
  Process_test.cpp
  LIBS process)


# cdrecord's output parser, the cdrecord runner and the medium inspection.
add_library(inspection STATIC
  CdrecordParser.cpp
  Cdrecord.cpp
  MediumInspector.cpp)
target_link_libraries(inspection PUBLIC process config core)

redodorud_test(inspection_test
  CdrecordParser_test.cpp
  Cdrecord_test.cpp
  MediumInspector_test.cpp
  LIBS inspection)
