# Run by ctest after the zelkhub test cases were discovered (their names are in test_zelkhub_TESTS):
# labels the server's stop on a signal and the churn of publishers, players and deliveries for the
# ThreadSanitizer run (the built zelkhub is the one under test there).
foreach(test IN LISTS test_zelkhub_TESTS)
    if(test MATCHES "^(ServerStopEndToEnd|ChurnEndToEnd)\\.")
        set_tests_properties("${test}" PROPERTIES LABELS tsan)
    endif()
endforeach()
