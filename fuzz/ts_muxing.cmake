zelk_fuzz_target(ts_muxing ${CMAKE_CURRENT_LIST_DIR}/ts_muxing.cpp DEPS zelk_outputs_ts)
