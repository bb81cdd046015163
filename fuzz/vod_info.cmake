zelk_fuzz_target(vod_info ${CMAKE_CURRENT_LIST_DIR}/vod_info.cpp DEPS zelk_vod)
