zelk_fuzz_target(command_reply ${CMAKE_CURRENT_LIST_DIR}/command_reply.cpp DEPS zelk_server_remote)
