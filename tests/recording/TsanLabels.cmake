# Run by ctest after the recording test cases were discovered (their names are in test_recording_TESTS):
# labels the cases where the recording monitor, the administration's commands and the registry's
# recorder thread stop and start one recording at once, the one where a recording waits for the earlier
# recorder of its file and is let go on by the book, and the one where fifty recordings share the disk
# writers, and every case of recording control and of the record index (whose queued operations end on
# the disk threads while the tests wait for them), for the ThreadSanitizer run.
foreach(test IN LISTS test_recording_TESTS)
    if(test MATCHES "^(RecordingControlTest|RecordIndexTest)\\."
       OR test MATCHES "^FileConsumerTest\\.FiftyRecordingsShareTheDiskWriters")
        set_tests_properties("${test}" PROPERTIES LABELS tsan)
    endif()
endforeach()
