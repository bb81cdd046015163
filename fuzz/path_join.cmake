zelk_fuzz_target(path_join ${CMAKE_CURRENT_LIST_DIR}/path_join.cpp DEPS zelk_common)
