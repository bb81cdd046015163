zelk_fuzz_target(rtsp_connection ${CMAKE_CURRENT_LIST_DIR}/rtsp_connection.cpp DEPS zelk_outputs_rtsp)
# The program folder's media files are seeds of the file readers' targets.
target_compile_definitions(fuzz_rtsp_connection PRIVATE ZELK_FUZZ_CORPUS="${CMAKE_CURRENT_LIST_DIR}/corpus")
