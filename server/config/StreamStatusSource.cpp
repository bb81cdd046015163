/*
 * Holds the installed StreamStatusSource in an atomic pointer that starts at a source answering
 * false, an empty address and 0 to every question.
 */
#include "server/config/StreamStatusSource.h"

#include <atomic>

namespace {

class NoStreams : public StreamStatusSource {
public:
    bool getStreamStatus(int, const std::string&, const std::string&, const std::string&) const override {
        return false;
    }
    std::string getPublisherIp(const std::string&, const std::string&) const override { return ""; }
    int getStreamType(const std::string&, const std::string&) const override { return 0; }
};

const NoStreams noStreams;
std::atomic<const StreamStatusSource*> installed{&noStreams};

}  // namespace

const StreamStatusSource& streamStatusSource() { return *installed.load(); }

void setStreamStatusSource(const StreamStatusSource* source) {
    // Null maps back to noStreams, so streamStatusSource never dereferences null.
    installed.store(source != nullptr ? source : &noStreams);
}
