/*
 * Keeps, under one mutex, what the reading thread reports of its source, and turns it into lines
 * for the log and for the server. packet counts every packet and its bytes, counts unusable ones
 * apart and moves the time of the last one. quietness and quietReason measure the silence from
 * that time, or from construction, against kQuietMs; seen and mediaCame read the same counters.
 */
#include "relay/SourceSight.h"

void SourceSight::answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_ = true;
}

void SourceSight::packet(bool usable, int64_t nowMs, int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++packets_;
    bytes_ += bytes;
    if (!usable) ++unusable_;
    // An unusable packet moves this time too, so a source that sends only packets without media is
    // never called quiet.
    lastPacketMs_ = nowMs;
}

void SourceSight::complaint(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    complaint_ = message;
}

std::string SourceSight::quietness(int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t quietMs = nowMs - lastPacketMs_;
    if (quietMs < kQuietMs) return "";
    // E.g. a last packet 12500 ms before nowMs gives "12 s", since the division drops the
    // remainder.
    std::string text = "its source sent nothing for " + std::to_string(quietMs / 1000) + " s: ";
    if (!answered_) {
        text += "it has not answered its set-up";
    } else if (packets_ == 0) {
        text += "it answered its set-up and sent no media";
    } else {
        text += "before that it sent " + std::to_string(packets_) + " packets";
        if (unusable_ > 0) text += ", " + std::to_string(unusable_) + " of them without media it could use";
    }
    if (!complaint_.empty()) text += "; FFmpeg's last complaint about it: " + complaint_;
    return text;
}

std::string SourceSight::quietReason(int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (nowMs - lastPacketMs_ < kQuietMs) return "";
    if (!answered_) return "its source has not answered its set-up";
    // Neither counts nor the complaint go in, so each pull's reason reads the same.
    return packets_ == 0 ? "its source answered its set-up and sent nothing" : "its source stopped sending";
}

bool SourceSight::mediaCame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Three packets, all three unusable, give false.
    return packets_ > unusable_;
}

std::string SourceSight::seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    if (!answered_) {
        text = "it has not answered its set-up";
    } else if (packets_ == 0) {
        text = "it answered its set-up and sent no packet that could be read";
    } else {
        text = "it answered its set-up and sent " + std::to_string(packets_) + " packets (" + std::to_string(bytes_) +
               " bytes)";
        if (unusable_ > 0) text += ", " + std::to_string(unusable_) + " of them without media it could use";
    }
    if (!complaint_.empty()) text += "; FFmpeg's last complaint about it: " + complaint_;
    return text;
}
