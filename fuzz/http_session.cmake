zelk_fuzz_target(http_session ${CMAKE_CURRENT_LIST_DIR}/http_session.cpp
                 DEPS zelk_http zelk_outputs_flv zelk_outputs_hls zelk_outputs_ts zelk_vod)
# The VOD application's media are the FLV and MP4 seeds of the file readers' targets.
target_compile_definitions(fuzz_http_session PRIVATE ZELK_FUZZ_CORPUS="${CMAKE_CURRENT_LIST_DIR}/corpus")
