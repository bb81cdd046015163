zelk_fuzz_target(admin_port ${CMAKE_CURRENT_LIST_DIR}/admin_port.cpp DEPS zelk_admin)
# The MP4 file of the program folder is a seed of the MP4 reader's target.
target_compile_definitions(fuzz_admin_port PRIVATE ZELK_FUZZ_CORPUS="${CMAKE_CURRENT_LIST_DIR}/corpus")
