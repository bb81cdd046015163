zelk_fuzz_target(mp4_reader ${CMAKE_CURRENT_LIST_DIR}/mp4_reader.cpp DEPS zelk_files)
