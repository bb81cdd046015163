/*
 * Turns an FFmpeg error code into its text through av_strerror.
 */
#include "relay/FFmpegError.h"

extern "C" {
#include <libavutil/error.h>
}

std::string ffmpegErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}
