zelk_fuzz_target(admin_request ${CMAKE_CURRENT_LIST_DIR}/admin_request.cpp DEPS zelk_admin)
