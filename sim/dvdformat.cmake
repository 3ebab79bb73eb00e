# The simulated dvd+rw-format (dvd+rw-tools 7.1) on the simulated drives.
add_executable(dvd+rw-format-dummy DvdFormatDummy.cpp)
target_link_libraries(dvd+rw-format-dummy PRIVATE sim_drive)
