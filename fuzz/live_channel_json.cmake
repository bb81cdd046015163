zelk_fuzz_target(live_channel_json ${CMAKE_CURRENT_LIST_DIR}/live_channel_json.cpp DEPS zelk_server_config)
