zelk_fuzz_target(h264_frame ${CMAKE_CURRENT_LIST_DIR}/h264_frame.cpp DEPS zelk_media)
