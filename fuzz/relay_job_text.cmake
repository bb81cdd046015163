zelk_fuzz_target(relay_job_text ${CMAKE_CURRENT_LIST_DIR}/relay_job_text.cpp DEPS zelk_relay)
