zelk_fuzz_target(mp4lib_reader ${CMAKE_CURRENT_LIST_DIR}/mp4lib_reader.cpp DEPS zelk_mp4lib)
