zelk_fuzz_target(rtmp_wire ${CMAKE_CURRENT_LIST_DIR}/rtmp_wire.cpp DEPS zelk_server_rtmpsessions)
