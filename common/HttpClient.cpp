#include "common/HttpClient.h"

#include "common/CommandFrameSocket.h"

#include <netdb.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kUserAgent = "ZLK Server <0.1>";
const size_t kReceivePiece = 1024;

std::string base64Of(const std::string& text) {
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    encoded.resize(static_cast<size_t>(length));
    return encoded;
}

// A text pasted into the request line or a header must not be able to start a line of its own.
bool holdsControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// The host's IPv4 address: the dotted text itself, or else the first address its name resolves to.
bool resolveIpv4(const std::string& host, int port, sockaddr_in& out) {
    if (makeIpv4SocketAddress(host, port, out)) return true;
    if (port < 1 || port > 65535) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    std::memcpy(&out, found->ai_addr, sizeof(out));
    out.sin_port = htons(static_cast<uint16_t>(port));
    ::freeaddrinfo(found);
    return true;
}

}  // namespace

struct HttpClient::Response {
    CommandFrameSocket socket;
    int status = 0;
    long contentLength = -1;  // -1 when the header has no "Content-Length:" line
    std::string bodyStart;    // body bytes that arrived together with the header
};

void HttpClient::parseUrl(const std::string& url, std::string& host, int& port, std::string& path) {
    const size_t slashes = url.find("//");
    const size_t hostStart = slashes == std::string::npos ? 0 : slashes + 2;
    const size_t colon = url.find(':', hostStart);
    const size_t slash = url.find('/', hostStart);
    const size_t hostEnd = std::min(colon, std::min(slash, url.size()));
    host = url.substr(hostStart, hostEnd - hostStart);
    if (host.empty()) host = "127.0.0.1";
    port = 80;
    if (colon != std::string::npos) {
        const size_t portEnd = url.find('/', colon + 1);
        port = std::atoi(url.substr(colon + 1, portEnd == std::string::npos ? std::string::npos : portEnd - colon - 1).c_str());
    }
    path = slash == std::string::npos ? std::string("/") : url.substr(slash);
}

void HttpClient::splitText(const std::string& text, const std::string& delimiter, std::vector<std::string>* out) {
    if (text.empty() || delimiter.empty()) {
        if (!text.empty()) out->push_back(text);
        return;
    }
    size_t start = text.find_first_not_of(delimiter);
    if (start == std::string::npos) return;
    for (;;) {
        const size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            out->push_back(text.substr(start));
            return;
        }
        out->push_back(text.substr(start, end - start));
        start = end + delimiter.size();
    }
}

bool HttpClient::exchange(const std::string& host, int port, const std::string& request, Response& response) {
    sockaddr_in address{};
    if (!resolveIpv4(host, port, address)) return false;
    if (!response.socket.connectTo(address, timeoutMs_)) return false;
    response.socket.setDeadlineIn(timeoutMs_);
    if (!response.socket.sendAll(request.data(), request.size())) return false;

    std::string received;
    size_t headerEnd = std::string::npos;
    char piece[kReceivePiece];
    while (headerEnd == std::string::npos) {
        const long count = response.socket.receiveSome(piece, sizeof(piece));
        if (count <= 0 || received.size() > kMaxHeaderBytes) {
            errorText_ = "get data error";
            return false;
        }
        // Search from just before the new bytes, in case the empty line straddles two receives.
        const size_t searchFrom = received.size() < 3 ? 0 : received.size() - 3;
        received.append(piece, static_cast<size_t>(count));
        headerEnd = received.find("\r\n\r\n", searchFrom);
    }
    const std::string header = received.substr(0, headerEnd + 2);
    response.bodyStart = received.substr(headerEnd + 4);

    std::vector<std::string> lines;
    splitText(header, "\r\n", &lines);
    std::vector<std::string> statusParts;
    if (!lines.empty()) splitText(lines[0], " ", &statusParts);
    if (statusParts.size() < 3) {
        response.status = 400;
        errorText_ = "The first line of response is not correct";
        return false;
    }
    response.status = std::atoi(statusParts[1].c_str());
    static const std::string kContentLength = "Content-Length:";
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t at = lines[i].find(kContentLength);
        if (at != std::string::npos) {
            response.contentLength = std::atol(lines[i].c_str() + at + kContentLength.size());
            break;
        }
    }
    return true;
}

std::string HttpClient::post(const std::string& url, const std::string& body, const std::string& user,
                             const std::string& password, int* statusCode) {
    if (statusCode != nullptr) *statusCode = 0;
    std::string host;
    int port = 0;
    std::string path;
    parseUrl(url, host, port, path);
    if (holdsControlCharacter(host) || holdsControlCharacter(path)) {
        errorText_ = "URL holds a control character";
        return std::string();
    }
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                "\r\nAuthorization: Basic " + base64Of(user + ":" + password) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nUser-Agent: " + kUserAgent +
                                "\r\nConnection: Keep-Alive\r\n\r\n" + body;
    Response response;
    const bool exchanged = exchange(host, port, request, response);
    if (statusCode != nullptr) *statusCode = response.status;
    if (!exchanged) return std::string();
    if (response.status != 200) {
        errorText_ = "Response code is " + std::to_string(response.status);
        return std::string();
    }
    if (response.contentLength < 0) {
        errorText_ = "No Content-Length";
        return std::string();
    }
    if (response.contentLength > kMaxBodyBytes) {
        errorText_ = "Content-Length is too large";
        return std::string();
    }

    const auto wanted = static_cast<size_t>(response.contentLength);
    std::string content = response.bodyStart.substr(0, wanted);
    char piece[kReceivePiece];
    while (content.size() < wanted) {
        // A server that closes early, or stalls past the time-out, leaves what has come so far.
        const long count = response.socket.receiveSome(piece, std::min(sizeof(piece), wanted - content.size()));
        if (count <= 0) break;
        content.append(piece, static_cast<size_t>(count));
    }
    const size_t zero = content.find('\0');
    if (zero != std::string::npos) content.resize(zero);
    return content;
}

bool HttpClient::getWithHeader(const std::string& url, const std::string& headerName, const std::string& headerValue) {
    if (holdsControlCharacter(headerName) || holdsControlCharacter(headerValue)) {
        errorText_ = "Header holds a control character";
        return false;
    }
    std::string host;
    int port = 0;
    std::string path;
    parseUrl(url, host, port, path);
    if (holdsControlCharacter(host) || holdsControlCharacter(path)) {
        errorText_ = "URL holds a control character";
        return false;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\n" + headerName + ": " + headerValue + "\r\nHost: " + host +
                                ":" + std::to_string(port) + "\r\nUser-Agent: " + kUserAgent +
                                "\r\nConnection: Keep-Alive\r\n\r\n";
    Response response;
    if (!exchange(host, port, request, response)) return false;
    if (response.status != 200) {
        errorText_ = "Response code is " + std::to_string(response.status);
        return false;
    }
    return true;
}
