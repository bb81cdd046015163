zelk_fuzz_target(adts_header ${CMAKE_CURRENT_LIST_DIR}/adts_header.cpp DEPS zelk_media)
