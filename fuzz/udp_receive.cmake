zelk_fuzz_target(udp_receive ${CMAKE_CURRENT_LIST_DIR}/udp_receive.cpp DEPS zelk_server_p2p)
