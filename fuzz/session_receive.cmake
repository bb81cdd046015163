zelk_fuzz_target(session_receive ${CMAKE_CURRENT_LIST_DIR}/session_receive.cpp
                 DEPS zelk_server_rtmpsessions zelk_outputs_rtsp)
