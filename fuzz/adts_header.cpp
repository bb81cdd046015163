// Feeds arbitrary bytes to the ADTS header parser and the AAC/AVC codec watchers of a stream.
#include "media/AACAudio.h"
#include "media/AVCVideo.h"
#include "netlib/IoBuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// Reads the input as ADTS frame headers at every seventh offset, each call seeing the bytes from
// there to the end. It then hands the whole input, as one buffer, to the AAC watcher if that
// watcher accepts it, and from the buffer's start to the AVC watcher. The target deletes the
// configurations and keyframe the watchers return. Stdout is sent to /dev/null once per process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    int length = static_cast<int>(size);
    static FILE* silence = freopen("/dev/null", "w", stdout);
    (void)silence;
    AACAudio aac;
    for (int offset = 0; offset < length; offset += 7) {
        aac.parseFrameHeader(data + offset, length - offset, AACAudio::kAdts);
    }
    IoBuffer body(length);
    body.putBytes(data, length);
    if (aac.canHandleData(&body)) aac.addData(&body);
    delete aac.getDecoderConfiguration();
    AVCVideo avc;
    body.setPosition(0);
    avc.addData(&body);
    delete avc.getKeyframe();
    delete avc.getDecoderConfiguration();
    return 0;
}
