// The byte-serving rules over client header values: the Range value against file sizes around its
// numbers, the conditional headers (entity-tag lists, HTTP dates) and the FLV and MP4 "start" values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/FileMediaSenders.h"
#include "http/HttpByteServing.h"
#include "http/SplitFilePlan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly sized copy, so that a read past the input is caught.
    const std::string value(reinterpret_cast<const char*>(data), size);
    for (int64_t fileSize : {int64_t{0}, int64_t{1}, int64_t{1000}, int64_t{6000000000}}) {
        const ByteRange range = parseByteRange(value, fileSize);
        if (range.kind == ByteRange::Kind::Satisfiable &&
            (range.first < 0 || range.first > range.last || range.last >= fileSize)) {
            __builtin_trap();
        }
    }
    int64_t seconds = 0;
    (void)parseHttpDate(value, seconds);
    (void)isNotModified(value, "", "W/\"1-2\"", 0);
    (void)isNotModified("", value, "W/\"1-2\"", 0);
    int64_t offset = 0;
    if (FileMediaSenders::flvStartOffset(value, 1000, offset) && (offset < 0 || offset >= 1000)) __builtin_trap();
    (void)FileMediaSenders::mp4StartMs(value);
    SplitStart start;
    (void)locateSplitStart(splitStartSeconds(value), 60, start);
    return 0;
}
