zelk_fuzz_target(amf_aggregate ${CMAKE_CURRENT_LIST_DIR}/amf_aggregate.cpp DEPS zelk_media)
