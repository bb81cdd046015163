#pragma once

#include <cstdint>
#include <map>
#include <string>

// Header names compare without regard to case (HTTP field names are case-insensitive, and clients
// differ: browsers send "Host", some libraries "host").
struct HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// The query parameters of a request: name to value, as they stand (no percent-decoding, "+" stays).
// A name that comes twice keeps its first value.
class HttpParamParser {
public:
    HttpParamParser() = default;
    // Parses at once when data is not null and length > 0.
    HttpParamParser(const char* data, int length);
    virtual ~HttpParamParser() = default;

    // Refills the map from a parameter text such as "a=1&b=2".
    void parse(const char* data, int length);
    // The value, "" when the parameter is absent.
    std::string get(const std::string& name) const;

private:
    std::map<std::string, std::string> m_values;
};

// The request-length analysis: how many bytes the request at the start of a text takes.
class HttpLengthAnaly {
public:
    // -1 when the text does not start like a request ("GET ", "HEAD ", "POST " or "HTTP/"), 0 while the
    // header is not complete, otherwise the header length (up to and including the blank line) plus the
    // announced body length. For "GET " and "HEAD " no body length is looked for.
    static int64_t analyze(const char* text, int length, int* headerLength, uint32_t* contentLength);
};

// Turns the header text of one request into its path, query parameters and header fields. Every
// request handler builds one on the stack from a request's header text, reads what it needs and drops
// it. The parser works on bytes: no percent-decoding, no character conversion (the framing keeps a
// decoded path of its own for dispatch). The caller's text is only read, never written.
//
// It never fails loudly: whatever was not parsed reads as "". Requests that are not GET, HEAD or POST
// (and response texts that are not "HTTP/") give an empty parser, header fields included.
class HttpParser {
public:
    static constexpr int kMaxRequestLine = 32767;
    static constexpr int kHead = 4;

    HttpParser(const char* text, int length);
    virtual ~HttpParser() = default;

    // The path of the request line, "" when no request line was accepted.
    std::string getUrl() const { return m_path; }
    std::string getParameter(const std::string& name) const { return m_parameters.get(name); }
    // The value of the first header line of that name (any case), without the blanks and tabs around
    // it; "" when absent.
    std::string getHeader(const std::string& name) const;
    // The "Cookie" header; splitting it is the URL handlers' business.
    std::string getCookie() const { return getHeader("Cookie"); }
    // 1 GET, 2 POST, 3 a response line ("HTTP/"), kHead HEAD; 0 until a request line is accepted.
    int getMethod() const { return m_method; }
    uint32_t getContentLength() const { return m_contentLength; }

private:
    void readHeaderLines(const char* text, int headerLength);
    void readRequestLine(std::string line);

    std::map<std::string, std::string, HeaderNameLess> m_headers;
    uint32_t m_contentLength = 0;
    int m_method = 0;
    std::string m_path;
    HttpParamParser m_parameters;
};
