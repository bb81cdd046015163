#pragma once

#include <string>

// What the live-channel JSON forms ask of the broadcast-stream registry: whether a channel's stream,
// one of its outputs or one of its re-publishing targets is running, and who publishes it. The registry
// side puts an adapter behind this; until one is installed every channel reads as not running.
class StreamStatusSource {
public:
    virtual ~StreamStatusSource() = default;

    // kind 0: the MPEG-TS output has clients; 1: the HLS output has clients; 3: the stream is registered
    // (a play-list channel: it is playing); 4: re-publishing to the URL `outputName` runs; 5: a
    // recording is in progress.
    virtual bool getStreamStatus(int kind, const std::string& app, const std::string& name,
                                 const std::string& outputName) const = 0;
    // The publisher's address, empty when there is no stream.
    virtual std::string getPublisherIp(const std::string& app, const std::string& name) const = 0;
    // The stream's type code, 0 when there is no stream.
    virtual int getStreamType(const std::string& app, const std::string& name) const = 0;
};

// The installed source; safe from any thread once start-up has installed it.
const StreamStatusSource& streamStatusSource();
// Installs `source` (not owned; it must outlive every reader). Null puts back the source that reports
// no stream. Called by start-up before any service opens, and by tests.
void setStreamStatusSource(const StreamStatusSource* source);
