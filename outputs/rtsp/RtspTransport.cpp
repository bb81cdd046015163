/*
 * Reads a SETUP's Transport header by cutting its value at semicolons and matching each parameter
 * against the forms below; unknown parameters are ignored, and a later parameter overrides an
 * earlier one of the same kind.
 */
#include "outputs/rtsp/RtspTransport.h"

#include <cstdio>

RtspTransport RtspTransport::parse(const std::string& requestText) {
    RtspTransport transport;
    const size_t headersEnd = requestText.find("\r\n\r\n");
    size_t at = requestText.find("\r\nTransport:");
    // The name is matched case-sensitively right after a line break, so the request line never
    // matches; a match found only in the body leaves every default in place.
    if (at == std::string::npos || (headersEnd != std::string::npos && at > headersEnd)) return transport;
    at += 12;
    const size_t end = requestText.find_first_of("\r\n", at);
    const std::string value = requestText.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t start = 0;
    // Using <= also visits the empty part after a trailing semicolon; stop + 1 then passes the
    // size and ends the loop.
    while (start <= value.size()) {
        size_t stop = value.find(';', start);
        if (stop == std::string::npos) stop = value.size();
        std::string parameter = value.substr(start, stop - start);
        const size_t first = parameter.find_first_not_of(" \t");
        parameter = first == std::string::npos ? std::string() : parameter.substr(first);
        unsigned a = 0;
        unsigned b = 0;
        if (parameter.compare(0, 11, "RTP/AVP/TCP") == 0) {
            transport.mode = kTcp;
        } else if (parameter == "RAW/RAW/UDP" || parameter == "MP2T/H2221/UDP") {
            transport.mode = kRaw;
        } else if (std::sscanf(parameter.c_str(), "client_port=%u-%u", &a, &b) == 2 && a <= 0xFFFF && b <= 0xFFFF) {
            transport.clientRtpPort = static_cast<int>(a);
            transport.clientRtcpPort = static_cast<int>(b);
        } else if (std::sscanf(parameter.c_str(), "client_port=%u", &a) == 1 && a < 0xFFFF) {
            transport.clientRtpPort = static_cast<int>(a);
            transport.clientRtcpPort = static_cast<int>(a) + 1;
        } else if (std::sscanf(parameter.c_str(), "interleaved=%u-%u", &a, &b) == 2 && a <= 255 && b <= 255) {
            transport.firstChannel = static_cast<int>(a);
            transport.secondChannel = static_cast<int>(b);
        } else if (std::sscanf(parameter.c_str(), "interleaved=%u", &a) == 1 && a < 255) {
            transport.firstChannel = static_cast<int>(a);
            transport.secondChannel = static_cast<int>(a) + 1;
        }
        start = stop + 1;
    }
    return transport;
}
