#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

// FFmpeg's error messages on one thread while an object of this class lives there: the transfer
// program prints none of FFmpeg's messages, yet an error code alone does not always say what went
// wrong (a host name that does not resolve comes back as EIO, "Input/output error"; only the message
// FFmpeg logs names the cause). Captures nest: the innermost one of a thread gets the messages.
//
// FFmpeg's log goes through one process-wide callback, which hands every message on to FFmpeg's own
// printer as before (which prints nothing at the program's level). install sets it: the program calls
// it before its threads start, and the first capture calls it too.
class FFmpegErrorCapture {
public:
    // At most this many messages are kept, each cut to kMaxMessageBytes.
    static constexpr size_t kMaxMessages = 8;
    static constexpr size_t kMaxMessageBytes = 256;

    FFmpegErrorCapture();
    ~FFmpegErrorCapture();
    FFmpegErrorCapture(const FFmpegErrorCapture&) = delete;
    FFmpegErrorCapture& operator=(const FFmpegErrorCapture&) = delete;

    // The messages of level error or worse logged on this thread since the capture began, in order,
    // without their line ends.
    const std::vector<std::string>& messages() const { return messages_; }

    // Installs the log callback once; safe from any thread, but meant to come before FFmpeg is used.
    static void install();

private:
    // FFmpeg's log callback.
    static void logged(void* context, int level, const char* format, va_list arguments);

    std::vector<std::string> messages_;
    FFmpegErrorCapture* outer_;
};
