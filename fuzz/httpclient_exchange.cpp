// The server's HTTP client against a server on loopback that answers the input's bytes: the POST of the
// advertisement server (its reply body by "Content-Length", cut at the first zero byte), the GET of the
// single-sign-on check (its status), and the downloader's GET, whose body goes to the caller piece by
// piece as it arrives, by "Content-Length" or up to the end of the connection. The server ends its side
// of the connection once the bytes are out, so that every exchange ends at once, whatever they say.
//
// Input: a flags byte (the low two bits modulo 3: POST, GET with a header, download; the next bits times
// 1024: the bytes after which the download's caller stops taking the body, 0 for never), then the
// server's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/HttpClient.h"
#include "fuzz/AnsweringPeer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzsupport::AnsweringPeer server;
    static const std::string url = "http://user:pass@127.0.0.1:" + std::to_string(server.port()) + "/adv/list?x=1";
    if (size < 1) return 0;
    const int request = (data[0] & 3) % 3;
    const size_t takenBytes = static_cast<size_t>(data[0] >> 2) * 1024;
    server.answer(std::string(reinterpret_cast<const char*>(data + 1), size - 1), true);
    HttpClient client;
    if (request == 0) {
        int status = 0;
        (void)client.post(url, "{\"ask\":1}", "user", "password", &status);
    } else if (request == 1) {
        (void)client.getWithHeader(url, "token", "abc");
    } else {
        size_t taken = 0;
        (void)client.download(url, [&](const char*, size_t length) {
            taken += length;
            return takenBytes == 0 || taken <= takenBytes;
        });
    }
    return 0;
}
