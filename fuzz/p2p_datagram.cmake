zelk_fuzz_target(p2p_datagram ${CMAKE_CURRENT_LIST_DIR}/p2p_datagram.cpp DEPS zelk_server_p2p)
