# Run by ctest after the platform test cases were discovered (their names are in test_platform_TESTS):
# labels the clock's cases, whose override other threads read while a test ends it, for the
# ThreadSanitizer run.
foreach(test IN LISTS test_platform_TESTS)
    if(test MATCHES "^Clock\\.")
        set_tests_properties("${test}" PROPERTIES LABELS tsan)
    endif()
endforeach()
