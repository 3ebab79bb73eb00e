# The configuration registry, its file reader and writer.
add_library(config STATIC
  Boolean.cpp
  Integer.cpp
  ConfigItem.cpp
  ConfigReader.cpp
  ConfigWriter.cpp
  SystemAccounts.cpp
  Config.cpp)
target_link_libraries(config PUBLIC process core)

redodorud_test(config_values_test
  Boolean_test.cpp
  Integer_test.cpp
  ConfigItem_test.cpp
  LIBS config)
redodorud_test(config_reader_test
  ConfigReader_test.cpp
  SystemAccounts_test.cpp
  LIBS config)
redodorud_test(config_test
  Config_test.cpp
  ConfigWriter_test.cpp
  LIBS config)
