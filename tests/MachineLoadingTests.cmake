# Run by ctest once a folder's test cases are discovered (include it after the folder's last discovery):
# the cases that load the whole machine by design (hundreds of connections, fifty channels, streams of
# 20 Mbit/s at real time) each take half of the slots of `ctest -j8`, so that at most two of them run at
# once. Several side by side on a busy machine starve their own clients before the server they test.
# The cases whose idle connections fill the kernel's socket memory past its mark of pressure (a thousand
# HTTP sockets of 2 MiB each) run alone: under that pressure every loopback connection of the machine is
# slowed, and tests beside them that count what a socket takes see other figures.
set(zelk_socket_memory_filling "StalledRangeReadersEndToEnd")
set(zelk_machine_loading "ManyChannelsEndToEnd|RecordingHoldBudgetThawsEndToEnd|DescriptorSharesEndToEnd|StalledRangeReadersEndToEnd|ManyRtmpChannelsEndToEnd|HighRatePlayersEndToEnd|ChurnEndToEnd|SmallReadSizeEndToEnd|RtmpInputBudgetEndToEnd|RtmpInputBudgetHoldersEndToEnd|RtmpMemoryBound")
get_cmake_property(zelk_variables VARIABLES)
foreach(zelk_list IN LISTS zelk_variables)
    if(zelk_list MATCHES "^test_.*_TESTS$")
        foreach(zelk_test IN LISTS ${zelk_list})
            if(zelk_test MATCHES "^(zero-delay/)?(${zelk_machine_loading})\\.")
                set_tests_properties("${zelk_test}" PROPERTIES PROCESSORS 4)
            endif()
            if(zelk_test MATCHES "^(zero-delay/)?(${zelk_socket_memory_filling})\\.")
                set_tests_properties("${zelk_test}" PROPERTIES RUN_SERIAL TRUE)
            endif()
        endforeach()
    endif()
endforeach()
