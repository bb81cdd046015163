# Run by ctest after the HTTP test cases were discovered (their names are in test_http_TESTS): labels
# the in-process port's test cases, whose connections hand requests to delivery lines, and the split
# folder's locks and piece gate, which delivery lines share, and the open-file cache, which every loop
# shares, for the ThreadSanitizer run.
foreach(test IN LISTS test_http_TESTS)
    if(test MATCHES "^(HttpConnection|HttpResolution|HttpHeldDisk|HttpAuthApi|HttpAdminApi|HttpClientApi|SplitPieceGate|SplitFolderFiles|OpenFileCacheTest)")
        set_tests_properties("${test}" PROPERTIES LABELS tsan)
    endif()
endforeach()
