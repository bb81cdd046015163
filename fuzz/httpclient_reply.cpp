// A remote server's reply to the HTTP client, from its first byte: the head collected across receives
// (the empty line that ends it may fall between two), the status line, "Content-Length" and
// "Transfer-Encoding", and the body bytes that came with the head. The first input byte sets the length
// of the receives the rest arrives in.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/HttpClient.h"
#include "common/HttpResponseHead.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0];
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    HttpResponseHead head;
    bool complete = false;
    // As the client reads: a receive after the cap, or the end of the bytes, ends the reading.
    for (size_t offset = 0; !complete && offset < length && head.collectedBytes() <= HttpClient::kMaxHeaderBytes;
         offset += piece) {
        complete = head.take(bytes + offset, std::min(piece, length - offset));
    }
    if (complete) (void)head.parse();
    return 0;
}
