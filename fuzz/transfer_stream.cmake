zelk_fuzz_target(transfer_stream ${CMAKE_CURRENT_LIST_DIR}/transfer_stream.cpp DEPS zelk_relay)
