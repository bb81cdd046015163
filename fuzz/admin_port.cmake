zelk_fuzz_target(admin_port ${CMAKE_CURRENT_LIST_DIR}/admin_port.cpp DEPS zelk_admin)
