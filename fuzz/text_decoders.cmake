zelk_fuzz_target(text_decoders ${CMAKE_CURRENT_LIST_DIR}/text_decoders.cpp DEPS zelk_common)
