zelk_fuzz_target(rtmp_session ${CMAKE_CURRENT_LIST_DIR}/rtmp_session.cpp DEPS zelk_server_rtmpsessions)
