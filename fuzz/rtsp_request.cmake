zelk_fuzz_target(rtsp_request ${CMAKE_CURRENT_LIST_DIR}/rtsp_request.cpp DEPS zelk_outputs_rtsp)
