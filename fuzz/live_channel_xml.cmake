zelk_fuzz_target(live_channel_xml ${CMAKE_CURRENT_LIST_DIR}/live_channel_xml.cpp DEPS zelk_server_config)
