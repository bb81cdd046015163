# Run by ctest after the zelkhub test cases were discovered (their names are in test_zelkhub_TESTS):
# labels the server's stop on a signal and the churn of publishers, players and deliveries for the
# ThreadSanitizer run (the built zelkhub is the one under test there). The server ends without joining
# the threads it keeps (common/EndProcess.h), which the sanitizer would count as leaked threads and end
# it with its own status; races are reported all the same.
foreach(test IN LISTS test_zelkhub_TESTS)
    if(test MATCHES "^(ServerStopEndToEnd|ChurnEndToEnd)\\.")
        set_tests_properties("${test}" PROPERTIES LABELS tsan
                             ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append: report_thread_leaks=0")
    endif()
endforeach()
