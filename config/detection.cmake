# Drive detection: the writer table from cdrecord's bus scans.
add_library(detection STATIC
  WriterDetection.cpp)
target_link_libraries(detection PUBLIC config process core)

redodorud_test(detection_test
  WriterDetection_test.cpp
  LIBS detection)
