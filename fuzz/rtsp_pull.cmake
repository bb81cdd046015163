zelk_fuzz_target(rtsp_pull ${CMAKE_CURRENT_LIST_DIR}/rtsp_pull.cpp DEPS zelk_relay)
