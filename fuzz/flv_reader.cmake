zelk_fuzz_target(flv_reader ${CMAKE_CURRENT_LIST_DIR}/flv_reader.cpp DEPS zelk_files)
