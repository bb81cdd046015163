zelk_fuzz_target(httpclient_exchange ${CMAKE_CURRENT_LIST_DIR}/httpclient_exchange.cpp DEPS zelk_common)
