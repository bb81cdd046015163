zelk_fuzz_target(register_info ${CMAKE_CURRENT_LIST_DIR}/register_info.cpp DEPS zelk_server_remote)
