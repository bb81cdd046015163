/*
 * Routes FFmpeg's process-wide log callback through a per-thread chain of captures. Each capture
 * remembers the one it replaced as the thread's current capture and puts it back on destruction.
 * The callback copies error-level messages into the innermost capture, then hands every message on
 * to FFmpeg's default printer.
 */
#include "relay/FFmpegErrorCapture.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <mutex>

namespace {

thread_local FFmpegErrorCapture* current = nullptr;

}  // namespace

FFmpegErrorCapture::FFmpegErrorCapture() : outer_(current) {
    install();
    current = this;
}

FFmpegErrorCapture::~FFmpegErrorCapture() { current = outer_; }

void FFmpegErrorCapture::install() {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(&FFmpegErrorCapture::logged); });
}

void FFmpegErrorCapture::logged(void* context, int level, const char* format, va_list arguments) {
    if (current != nullptr && level <= AV_LOG_ERROR && current->messages_.size() < kMaxMessages) {
        char text[kMaxMessageBytes];
        va_list copy;
        // The argument list is copied because formatting it uses it up, and the default callback
        // below still reads the original.
        va_copy(copy, arguments);
        std::vsnprintf(text, sizeof(text), format, copy);
        va_end(copy);
        std::string message(text);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        if (!message.empty()) current->messages_.push_back(std::move(message));
    }
    av_log_default_callback(context, level, format, arguments);
}
