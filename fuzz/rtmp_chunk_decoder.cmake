zelk_fuzz_target(rtmp_chunk_decoder ${CMAKE_CURRENT_LIST_DIR}/rtmp_chunk_decoder.cpp DEPS zelk_rtmp)
