zelk_fuzz_target(transfer_job ${CMAKE_CURRENT_LIST_DIR}/transfer_job.cpp DEPS zelk_relay zelk_server_core)
