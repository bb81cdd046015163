#pragma once

#include "streams/ClientBroadcastStreamWithPlayback.h"

#include <mutex>
#include <string>
#include <vector>

// One daily window during which the channel shows a file instead of its live input ("hh:mm:ss" texts).
struct ReplaceWindow {
    std::string startTime;
    std::string endTime;
    std::string flv;
};

// The stream of every RTMP publish: a live stream whose input a configured file can replace during
// daily windows. The replacement thread comes with the file-fed streams; this class keeps the windows.
class ClientBroadcastStreamWithReplace : public ClientBroadcastStreamWithPlayback {
public:
    const char* getClassName() const override { return "ClientBroadcastStreamWithReplace"; }

    // Replaces the window list without starting anything.
    void setReplaces(const std::vector<ReplaceWindow>& windows);
    std::vector<ReplaceWindow> getReplaces();

private:
    std::mutex m_replaceMutex;
    std::vector<ReplaceWindow> m_replaces;  // m_replaceMutex
};
