zelk_fuzz_target(relay_command_port ${CMAKE_CURRENT_LIST_DIR}/relay_command_port.cpp DEPS zelk_relay)
