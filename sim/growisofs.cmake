# The simulated growisofs (dvd+rw-tools 7.1) on the simulated drives.
add_executable(growisofs-dummy GrowisofsDummy.cpp GrowisofsArgs.cpp)
target_link_libraries(growisofs-dummy PRIVATE sim_drive)
