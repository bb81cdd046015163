zelk_fuzz_target(archive_texts ${CMAKE_CURRENT_LIST_DIR}/archive_texts.cpp DEPS zelk_archive)
