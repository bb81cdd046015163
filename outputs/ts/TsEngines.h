#pragma once

#include "outputs/ts/ITsSegmentSink.h"
#include "streams/StreamServices.h"

// The maker of MPEG-TS engines that start-up hands to installChannelServices: engines with the
// configured segment length whose HLS outputs come from `makeSegmentSink`. It makes nothing else.
class TsEngines : public IStreamOutputFactory {
public:
    TsEngines(int64_t segmentMs, TsSegmentSinkMaker makeSegmentSink)
        : m_segmentMs(segmentMs), m_makeSegmentSink(std::move(makeSegmentSink)) {}

    IPushEngine* createPushEngine(ClientBroadcastStream&, const std::string&) override { return nullptr; }
    ClientBroadcastStream* createOutputStream(const StreamOutputEntry&) override { return nullptr; }
    ITsEngine* createTsEngine(ClientBroadcastStream& source) override;

private:
    const int64_t m_segmentMs;
    const TsSegmentSinkMaker m_makeSegmentSink;
};
