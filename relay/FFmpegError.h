#pragma once

#include <string>

// FFmpeg's text for one of its negative error codes, for log lines.
std::string ffmpegErrorText(int error);
