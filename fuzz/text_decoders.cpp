// Decoders that take text from clients: Base64 (HTTP Basic and RTMP authentication) and URL escapes,
// and the splitting of header lines.
#include "common/ServerUtil.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly sized copy, so that a read past the input is caught.
    std::unique_ptr<char[]> exact(new char[size + 1]);
    std::memcpy(exact.get(), data, size);
    int count = 0;
    std::string decoded = ServerUtil::base64Decode(exact.get(), static_cast<int>(size), &count);
    if (count != static_cast<int>(decoded.size())) __builtin_trap();
    std::string again = ServerUtil::base64Encode(decoded.data(), static_cast<unsigned>(decoded.size()));
    (void)again;

    exact[size] = '\0';
    std::unique_ptr<char[]> target(new char[std::strlen(exact.get()) + 1]);
    ServerUtil::urlDecode(exact.get(), target.get());

    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pieces;
    ServerUtil::tokenize(text, "\r\n", &pieces);
    ServerUtil::split(text, ";", &pieces);
    return 0;
}
