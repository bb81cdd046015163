# Run by ctest after the netlib test cases were discovered (their names are in test_netlib_TESTS):
# labels the acceptor's test cases and the file ranges' for the ThreadSanitizer run.
foreach(test IN LISTS test_netlib_TESTS)
    if(test MATCHES "^(Loopback/AcceptorTest|NioSocketAcceptor|EventLoopsTest|AcceptorConcurrentClose|FileRangeTest|PacedRangeTest|RoomTest|KeptBytesBudgetTest)\\.")
        set_tests_properties("${test}" PROPERTIES LABELS tsan)
    endif()
endforeach()
