// Feeds arbitrary bytes through the H.264 Annex-B splitter, the parameter-set and slice parsers and the
// access-unit rewriting, as the MPEG-TS output and the MP4 recorder do with a publisher's video, and
// through the reader of FLV frame bodies in their every layout and its search for in-band parameter sets.
#include "media/AvcNalUnits.h"
#include "media/H264Frame.h"
#include "netlib/IoBufferQueue.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    int length = static_cast<int>(size);
    static FILE* silence = freopen("/dev/null", "w", stdout);
    (void)silence;
    H264Frame frame;
    IoBufferQueue queue;
    frame.splitNalUnits(data, length, queue);
    frame.parseSps(data, length);
    frame.parsePps(data, length);
    while (IoBuffer* unit = queue.pop()) {
        frame.parseSliceHeader(unit->array(), unit->limit());
        frame.parseSps(unit->array(), unit->limit());
        frame.prepareAccessUnit(*unit);
        delete unit;
    }
    IoBuffer accessUnit;
    accessUnit.putBytes(data, length);
    frame.parseSliceHeader(data, length);
    frame.prepareAccessUnit(accessUnit);
    for (int lengthSize : {1, 2, 4}) {
        AvcNalUnits units(data, size, lengthSize);
        const uint8_t* unit = nullptr;
        size_t unitLength = 0;
        while (units.next(unit, unitLength)) {
            if (unit < data || unit + unitLength > data + size) __builtin_trap();
        }
    }
    avc::ParameterSets sets;
    if (avc::inBandParameterSets(data, size, sets)) (void)avc::sequenceHeaderBody(sets);
    (void)avc::sequenceHeaderHasParameterSets(data, size);
    return 0;
}
