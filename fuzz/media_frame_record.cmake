zelk_fuzz_target(media_frame_record ${CMAKE_CURRENT_LIST_DIR}/media_frame_record.cpp DEPS zelk_streams)
