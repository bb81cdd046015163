zelk_fuzz_target(session_receive ${CMAKE_CURRENT_LIST_DIR}/session_receive.cpp
                 DEPS zelk_server_rtmpsessions zelk_outputs_rtsp zelk_admin zelk_http zelk_outputs_flv
                      zelk_outputs_hls zelk_outputs_ts zelk_vod)
