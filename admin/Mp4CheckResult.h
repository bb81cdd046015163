#pragma once

#include <string>

// The outcome of the MP4 check: 0 the file streams as it is; 1 it cannot be read as an MP4 file; 2 its
// media data is not last; 3 its video is not H.264; 4 both.
struct Mp4CheckResult {
    int code = 0;
    std::string message;

    // {"code":N,"message":"..."} with a newline, as every JSON text of the programs.
    std::string toJson() const;
};
