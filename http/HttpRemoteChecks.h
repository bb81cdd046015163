#pragma once

#include <string>

struct RegisterInfo;

// The two questions the request entry asks other servers, both blocking: whether a single-sign-on
// token is valid, and which other cluster node holds an on-demand file. They run on the connection's
// delivery line, never on an event loop.
class HttpRemoteChecks {
public:
    virtual ~HttpRemoteChecks() = default;
    [[nodiscard]] virtual bool checkSsoToken(const std::string& token) = 0;
    // The url is the decoded request target (query included), channel the "channel" parameter; true
    // with the answering node's registration in `node`.
    [[nodiscard]] virtual bool queryVodFileExist(const std::string& url, const std::string& channel, RegisterInfo& node) = 0;
};

// The server's own: SsoCheck against the security settings and the process's cluster-node client.
class ServerRemoteChecks : public HttpRemoteChecks {
public:
    bool checkSsoToken(const std::string& token) override;
    bool queryVodFileExist(const std::string& url, const std::string& channel, RegisterInfo& node) override;
};
