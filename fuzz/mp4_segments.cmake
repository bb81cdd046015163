zelk_fuzz_target(mp4_segments ${CMAKE_CURRENT_LIST_DIR}/mp4_segments.cpp DEPS zelk_recording)
