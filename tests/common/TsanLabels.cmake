# Run by ctest after the common test cases were discovered (their names are in test_common_TESTS): labels
# the record index lock's cases, whose queue is shared by waiting threads and by operations run on the disk
# threads, for the ThreadSanitizer run.
foreach(test IN LISTS test_common_TESTS)
    if(test MATCHES "^(RecordIndexLockTest|RecordIndexLockQueue)\\.")
        set_tests_properties("${test}" PROPERTIES LABELS tsan)
    endif()
endforeach()
