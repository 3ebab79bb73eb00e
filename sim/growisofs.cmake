# The simulated growisofs (dvd+rw-tools 7.1) on the simulated drives.
add_executable(growisofs-dummy GrowisofsDummy.cpp GrowisofsArgs.cpp)
target_link_libraries(growisofs-dummy PRIVATE sim_drive)

redodorud_test(growisofs_sim_test GrowisofsDummy_test.cpp GrowisofsArgs.cpp LIBS sim_drive)
add_dependencies(growisofs_sim_test simdrive growisofs-dummy dvd+rw-format-dummy)
