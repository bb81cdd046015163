#pragma once

#include <functional>
#include <string>
#include <vector>

// The server's minimal HTTP/1.1 client: one connection per request, a POST with Basic credentials (the
// advertisement server), a GET with one extra header (the single-sign-on check) and a GET that streams
// its body to the caller (the downloader). It reads only the status line, "Content-Length" and the
// body; no chunked transfer, redirects or TLS. Every request is
// bounded by the client's time-out (the name lookup, the connection, each send and receive) and by caps
// on the header and body sizes. Hosts may be names, IPv4 or IPv6 addresses.
//
// One thread uses an object at a time. Nothing is logged here (the credentials and tokens are secrets;
// the callers log what failed, from errorText()).
class HttpClient {
public:
    static constexpr int kDefaultTimeoutMs = 10000;
    static constexpr size_t kMaxHeaderBytes = 64 * 1024;
    static constexpr long kMaxBodyBytes = 16L * 1024 * 1024;

    HttpClient() = default;
    ~HttpClient() = default;

    // The response body up to its first zero byte, or "" on failure. `*statusCode` gets the response's
    // status (0 when none was read, 400 for a malformed status line).
    std::string post(const std::string& url, const std::string& body, const std::string& user,
                     const std::string& password, int* statusCode);
    // True exactly when the response's status is 200. A header name or value holding CR, LF or another control
    // character is refused, so that it cannot add lines to the request.
    bool getWithHeader(const std::string& url, const std::string& headerName, const std::string& headerValue);

    // Receives the body of a download piece by piece; false stops the download.
    using BodySink = std::function<bool(const char* data, size_t length)>;
    // A GET whose body goes to `sink` as it arrives, without a cap on its size. True when the status is
    // 200 and the whole body arrived: as many bytes as "Content-Length" says or, without one, all bytes
    // up to the end of the connection. A chunked body is refused.
    bool download(const std::string& url, const BodySink& sink);

    // Text of the last failure described ("get data error", "receive error", "The first line of response
    // is not correct", "Response code is <n>", "No Content-Length", ...); not cleared by a success,
    // except that a download starts by clearing it.
    const std::string& errorText() const { return errorText_; }
    // Bounds connecting, and each wait to send or to receive, of the later requests.
    void setTimeoutMs(int timeoutMs) { timeoutMs_ = timeoutMs; }

    // Splits "http://user-info@host:port/path?query#fragment" as RFC 3986 does: the authority ends at the
    // first "/", "?" or "#", so a ":" or "//" in the path or query is theirs; the user-info is left out,
    // an IPv6 host is written in brackets and given without them, the fragment is not sent. Host
    // "127.0.0.1" when the URL names none, port 80 when it names none, path "/" when there is none (a
    // query alone gets "/" in front). A URL without "scheme://" (or "//") starts with the authority.
    // False for another scheme than http (there is no TLS), a port that is not 1..65535, or an
    // unclosed IPv6 bracket.
    [[nodiscard]] static bool parseUrl(const std::string& url, std::string& host, int& port, std::string& path);
    // The splitting rule of the string helpers' tokenize: leading characters that occur in `delimiter`
    // are skipped, then the text is cut at every occurrence of the whole delimiter, empty pieces kept.
    static void splitText(const std::string& text, const std::string& delimiter, std::vector<std::string>* out);

private:
    struct Response;
    // Splits the URL and refuses one that cannot go into a request line; false with errorText_ set.
    bool prepare(const std::string& url, std::string& host, int& port, std::string& path);
    // Connects, sends `request` and reads the response header; false with errorText_ set as described.
    bool exchange(const std::string& host, int port, const std::string& request, Response& response);

    std::string errorText_;
    int timeoutMs_ = kDefaultTimeoutMs;
};
