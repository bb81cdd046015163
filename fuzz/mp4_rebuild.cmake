zelk_fuzz_target(mp4_rebuild ${CMAKE_CURRENT_LIST_DIR}/mp4_rebuild.cpp DEPS zelk_relay zelk_server_core)
