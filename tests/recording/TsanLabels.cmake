# Run by ctest after the recording test cases were discovered (their names are in test_recording_TESTS):
# labels the cases where the recording monitor, the administration's commands and the registry's
# recorder thread stop and start one recording at once, and the one where fifty recordings share the disk
# writers, for the ThreadSanitizer run.
foreach(test IN LISTS test_recording_TESTS)
    if(test MATCHES "^RecordingControlTest\\.(MonitorAndCommandsNeverActOnOneRecordingAtOnce|APublisherBackAfterTheAppendTime)"
       OR test MATCHES "^FileConsumerTest\\.FiftyRecordingsShareTheDiskWriters")
        set_tests_properties("${test}" PROPERTIES LABELS tsan)
    endif()
endforeach()
