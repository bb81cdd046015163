zelk_fuzz_target(http_request ${CMAKE_CURRENT_LIST_DIR}/http_request.cpp DEPS zelk_http)
