zelk_fuzz_target(ini_file ${CMAKE_CURRENT_LIST_DIR}/ini_file.cpp DEPS zelk_common)
