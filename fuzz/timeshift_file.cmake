zelk_fuzz_target(timeshift_file ${CMAKE_CURRENT_LIST_DIR}/timeshift_file.cpp DEPS zelk_streams)
