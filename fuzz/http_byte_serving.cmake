zelk_fuzz_target(http_byte_serving ${CMAKE_CURRENT_LIST_DIR}/http_byte_serving.cpp DEPS zelk_http)
