# Outside libraries from Debian's packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(LOG4CPP REQUIRED IMPORTED_TARGET log4cpp)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
# librtmp: a real RTMP client for the tests (seek on the hour timeline) and the re-publishing engine.
pkg_check_modules(LIBRTMP REQUIRED IMPORTED_TARGET librtmp)
if(NOT ZELK_FUZZ)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
# FFmpeg 5.1, the transfer program's codecs, muxers and filters.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
    libavformat libavcodec libavfilter libswscale libswresample libavutil)
