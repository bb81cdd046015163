zelk_fuzz_target(escan_answers ${CMAKE_CURRENT_LIST_DIR}/escan_answers.cpp DEPS zelk_admin)
