zelk_fuzz_target(rtsp_pull_client ${CMAKE_CURRENT_LIST_DIR}/rtsp_pull_client.cpp DEPS zelk_relay)
