#pragma once

#include "outputs/ts/TsChunk.h"

#include <functional>
#include <memory>
#include <string>

// Where the TS engine's mux steps hand every chunk for one HLS output (the HLS segment writer of
// the stream path "application/name"); it cuts its files at the chunks that start a segment.
class ITsSegmentSink {
public:
    virtual ~ITsSegmentSink() = default;
    virtual void take(const TsChunk& chunk) = 0;
    // The sink will take nothing more (its folder was refused): the engine lets go of it.
    virtual bool takesNoMore() const { return false; }
};

// Makes the sink of a stream path; null (logged by the maker) when none can be made for it.
using TsSegmentSinkMaker = std::function<std::unique_ptr<ITsSegmentSink>(const std::string& streamPath)>;
