zelk_fuzz_target(httpclient_reply ${CMAKE_CURRENT_LIST_DIR}/httpclient_reply.cpp DEPS zelk_common)
