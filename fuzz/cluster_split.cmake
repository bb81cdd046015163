zelk_fuzz_target(cluster_split ${CMAKE_CURRENT_LIST_DIR}/cluster_split.cpp DEPS zelk_http zelk_vod)
