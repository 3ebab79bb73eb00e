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
