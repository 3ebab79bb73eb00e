# The installation checks of every reload: directories, tools with their
# rights and versions, file rights, writers and their devices, audio tools.
add_library(checks STATIC
  ToolVersion.cpp
  FileRights.cpp
  InstallationChecks.cpp)
target_link_libraries(checks PUBLIC detection config process core)

redodorud_test(checks_rules_test
  ToolVersion_test.cpp
  FileRights_test.cpp
  LIBS checks)
redodorud_test(installation_checks_test
  InstallationChecks_test.cpp
  LIBS checks)
add_dependencies(installation_checks_test cdrecord-dummy simdrive setScheduler)
