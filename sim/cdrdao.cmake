# The simulated cdrdao: on-the-fly copies between simulated drives.
add_executable(cdrdao-dummy CdrdaoDummy.cpp)
target_link_libraries(cdrdao-dummy PRIVATE sim_drive)

redodorud_test(cdrdao_dummy_test CdrdaoDummy_test.cpp LIBS sim_drive)
add_dependencies(cdrdao_dummy_test simdrive cdrdao-dummy cdrecord-dummy)
