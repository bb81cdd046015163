zelk_fuzz_target(amf_reader ${CMAKE_CURRENT_LIST_DIR}/amf_reader.cpp DEPS zelk_media)
