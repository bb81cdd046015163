/*
 * Builds HTTP/1.1 requests as plain text and runs each over a fresh connection: prepare splits and
 * checks the URL, the public method assembles the request, and exchange resolves the host, tries
 * its addresses in order, sends the request and feeds received pieces to an HttpResponseHead until
 * the head is complete. post then reads a sized body into memory, getWithHeader looks only at the
 * status, and download streams the body to the caller's sink. Each failure path sets errorText_
 * except where noted.
 */
#include "common/HttpClient.h"

#include "common/CommandFrameSocket.h"
#include "common/HostLookup.h"
#include "common/HttpResponseHead.h"
#include "common/ServerUtil.h"
#include "common/UrlAuthority.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kUserAgent = "ZLK Server <0.1>";
const size_t kReceivePiece = 1024;

std::string basicCredentials(const std::string& user, const std::string& password) {
    const std::string pair = user + ":" + password;
    // The credentials are the base64 of "user:password"; a ':' inside the user name is passed on
    // unchanged.
    return ServerUtil::base64Encode(pair.data(), static_cast<unsigned>(pair.size()));
}

// A text pasted into the request line or a header must not be able to start a line of its own.
bool holdsControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        // Tab, CR, LF and DEL all count, so no pasted text can split the request into extra lines.
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// "host:port" for the Host header, an IPv6 address in brackets.
std::string hostHeader(const std::string& host, int port) {
    // Any ':' marks an IPv6 address: host "::1" with port 8080 gives "[::1]:8080", host
    // "example.com" gives "example.com:8080".
    const std::string name = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return name + ":" + std::to_string(port);
}

bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// Where the authority starts: after "scheme://" or a leading "//"; 0 when the URL has neither. False for
// a scheme other than http.
bool authorityStart(const std::string& url, size_t* start) {
    *start = 0;
    // A network-path reference "//host/path" has no scheme and is taken as http.
    if (url.compare(0, 2, "//") == 0) {
        *start = 2;
        return true;
    }
    const size_t colon = url.find(':');
    // Without "//" right after the first ':' there is no scheme, so "localhost:8080/x" has its
    // authority start at 0.
    if (colon == std::string::npos || colon == 0 || url.compare(colon + 1, 2, "//") != 0) return true;
    for (size_t i = 0; i < colon; ++i) {
        if (!isSchemeCharacter(url[i], i == 0)) return true;  // no scheme: "host:port/..."
    }
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    *start = colon + 3;
    return scheme == "http";
}

// The port text of an authority: empty gives 80; otherwise digits only, 1..65535.
bool parsePort(const std::string& text, int* port) {
    if (text.empty()) {
        *port = 80;
        return true;
    }
    // At most five digits keeps atoi in range: "08080" gives 8080, "99999" fails the range check,
    // and a sign or space fails the digit check.
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *port = std::atoi(text.c_str());
    return *port >= 1 && *port <= 65535;
}

}  // namespace

struct HttpClient::Response {
    CommandFrameSocket socket;
    HttpResponseHead head;
};

bool HttpClient::parseUrl(const std::string& url, std::string& host, int& port, std::string& path) {
    size_t start = 0;
    if (!authorityStart(url, &start)) return false;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::optional<UrlAuthority> authority = splitAuthority(url.substr(start, end - start));
    if (!authority || !parsePort(authority->port, &port)) return false;
    host = authority->host;
    if (host.empty()) host = "127.0.0.1";
    // With no '#', find gives npos and the length reaches past the end, so substr takes the rest
    // of the URL.
    path = url.substr(end, url.find('#', end) - end);  // the fragment stays with the client
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    return true;
}

bool HttpClient::prepare(const std::string& url, std::string& host, int& port, std::string& path) {
    if (!parseUrl(url, host, port, path)) {
        errorText_ = "URL is not an http URL that can be used";
        return false;
    }
    if (holdsControlCharacter(host) || holdsControlCharacter(path)) {
        errorText_ = "URL holds a control character";
        return false;
    }
    return true;
}

void HttpClient::splitText(const std::string& text, const std::string& delimiter, std::vector<std::string>* out) {
    ServerUtil::tokenize(text, delimiter, out);
}

bool HttpClient::exchange(const std::string& host, int port, const std::string& request, Response& response) {
    bool connected = false;
    // Each address is tried in the resolver's order with the same time-out and the first
    // connection kept; no address, no connection or a failed send returns false without setting
    // errorText_.
    for (const HostAddress& address : lookUpHost(host, port, timeoutMs_)) {
        connected = response.socket.connectTo(reinterpret_cast<const sockaddr*>(&address.address), address.length,
                                              timeoutMs_);
        if (connected) break;
    }
    if (!connected) return false;
    if (!ServerUtil::sendFully(response.socket.fd(), request.data(), static_cast<int>(request.size()))) return false;

    char piece[kReceivePiece];
    for (;;) {
        const ssize_t count = ::recv(response.socket.fd(), piece, sizeof(piece), 0);
        if (count < 0 && errno == EINTR) continue;
        // A close before the head ends, a receive error, or a head still unended once more than
        // kMaxHeaderBytes were collected before this piece all fail with the same text.
        if (count <= 0 || response.head.collectedBytes() > kMaxHeaderBytes) {
            errorText_ = "get data error";
            return false;
        }
        if (response.head.take(piece, static_cast<size_t>(count))) break;
    }
    // parse sets status 400 on a status line of fewer than three parts, which post passes on to
    // its caller.
    if (!response.head.parse()) {
        errorText_ = "The first line of response is not correct";
        return false;
    }
    return true;
}

std::string HttpClient::post(const std::string& url, const std::string& body, const std::string& user,
                             const std::string& password, int* statusCode) {
    if (statusCode != nullptr) *statusCode = 0;
    std::string host;
    int port = 0;
    std::string path;
    if (!prepare(url, host, port, path)) return std::string();
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + hostHeader(host, port) +
                                "\r\nAuthorization: Basic " + basicCredentials(user, password) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nUser-Agent: " + kUserAgent +
                                "\r\nConnection: Keep-Alive\r\n\r\n" + body;
    Response response;
    const bool exchanged = exchange(host, port, request, response);
    // Copied before the result is checked, so a failed exchange still reports 0 (no head read) or
    // 400 (malformed status line).
    if (statusCode != nullptr) *statusCode = response.head.status;
    if (!exchanged) return std::string();
    if (response.head.status != 200) {
        errorText_ = "Response code is " + std::to_string(response.head.status);
        return std::string();
    }
    if (response.head.contentLength < 0) {
        errorText_ = "No Content-Length";
        return std::string();
    }
    if (response.head.contentLength > kMaxBodyBytes) {
        errorText_ = "Content-Length is too large";
        return std::string();
    }

    const auto wanted = static_cast<size_t>(response.head.contentLength);
    // Body bytes that came with the head beyond Content-Length are dropped; only the missing rest
    // is read from the socket.
    std::string content = response.head.bodyStart.substr(0, wanted);
    // A server that closes early, or stalls past the time-out, leaves what has come so far.
    ServerUtil::receiveExactly(response.socket.fd(), static_cast<int>(wanted - content.size()), appendReceivedToText,
                               &content);
    // The result ends at its first zero byte: a body "ab\0cd" gives "ab".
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
    if (!prepare(url, host, port, path)) return false;
    const std::string request = "GET " + path + " HTTP/1.1\r\n" + headerName + ": " + headerValue +
                                "\r\nHost: " + hostHeader(host, port) + "\r\nUser-Agent: " + kUserAgent +
                                "\r\nConnection: Keep-Alive\r\n\r\n";
    Response response;
    if (!exchange(host, port, request, response)) return false;
    if (response.head.status != 200) {
        errorText_ = "Response code is " + std::to_string(response.head.status);
        return false;
    }
    return true;
}

bool HttpClient::download(const std::string& url, const BodySink& sink) {
    std::string host;
    int port = 0;
    std::string path;
    if (!prepare(url, host, port, path)) return false;
    // The server closes after the reply, which also ends a body sent without a length.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader(host, port) +
                                "\r\nUser-Agent: " + kUserAgent + "\r\nConnection: close\r\n\r\n";
    Response response;
    // Cleared so that a failure for which exchange set no text (no address, no connection, a
    // failed send) can be recognised and given one.
    errorText_.clear();
    if (!exchange(host, port, request, response)) {
        if (errorText_.empty()) errorText_ = "connect or send error";
        return false;
    }
    if (response.head.status != 200) {
        errorText_ = "Response code is " + std::to_string(response.head.status);
        return false;
    }
    if (response.head.chunked) {
        errorText_ = "Chunked body is not supported";
        return false;
    }
    const bool sized = response.head.contentLength >= 0;
    const auto wanted = static_cast<uint64_t>(sized ? response.head.contentLength : 0);
    // A head that brought more than Content-Length bytes passes only those: with Content-Length 10
    // and 15 body bytes already received, 10 go to the sink and the loop below does not run.
    uint64_t received = std::min<uint64_t>(response.head.bodyStart.size(), sized ? wanted : UINT64_MAX);
    if (received > 0 && !sink(response.head.bodyStart.data(), static_cast<size_t>(received))) {
        errorText_ = "write error";
        return false;
    }
    char piece[64 * 1024];
    while (!sized || received < wanted) {
        // With a length each receive asks for no more than is still missing, so nothing past the
        // body is read; without one, whole 64 KiB pieces are taken until the server closes.
        const size_t room = sized ? static_cast<size_t>(std::min<uint64_t>(sizeof(piece), wanted - received)) : sizeof(piece);
        const ssize_t count = ::recv(response.socket.fd(), piece, room, 0);
        if (count < 0 && errno == EINTR) continue;
        // Without Content-Length the end of the connection is the end of the body, as the request
        // asked with Connection: close.
        if (count == 0 && !sized) return true;
        if (count <= 0) {
            errorText_ = count == 0 ? "connection closed before the whole body came" : "receive error";
            return false;
        }
        if (!sink(piece, static_cast<size_t>(count))) {
            errorText_ = "write error";
            return false;
        }
        received += static_cast<uint64_t>(count);
    }
    return true;
}
