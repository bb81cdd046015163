# Run by ctest after the zelkhub test cases were discovered (their names are in test_zelkhub_TESTS): a
# case whose server keeps the built zelkrelay running takes the lock of the other tests that run it.
foreach(test IN LISTS test_zelkhub_TESTS)
    if(test MATCHES "^DescriptorLimitEndToEnd\\.IdleConnectionsGiveTheirDescriptorsBack")
        set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK zelkrelay)
    endif()
endforeach()
