#pragma once

#include "netlib/BaseObject.h"

#include <string>

// One request of the admin port, as the decoder takes it out of the byte stream: the command, the key
// that the peer sent (empty when the request carried none) and the body.
class AdminCommandData : public BaseObject {
public:
    AdminCommandData(std::string command, std::string key, std::string body)
        : m_command(std::move(command)), m_key(std::move(key)), m_body(std::move(body)) {}
    const char* getClassName() const override { return "AdminCommandData"; }

    std::string getCommand() const { return m_command; }
    std::string getBody() const { return m_body; }
    std::string getKey() const { return m_key; }

private:
    std::string m_command;
    std::string m_key;
    std::string m_body;
};

// One reply of the admin port. Every reply of the port leaves the command empty, so a reply is one
// framed string on the wire.
class AdminCommandResponse : public BaseObject {
public:
    explicit AdminCommandResponse(std::string body) : m_body(std::move(body)) {}
    AdminCommandResponse(std::string command, std::string body)
        : m_body(std::move(body)), m_command(std::move(command)) {}
    const char* getClassName() const override { return "AdminCommandResponse"; }

    std::string getBody() const { return m_body; }
    std::string getCommand() const { return m_command; }

private:
    std::string m_body;
    std::string m_command;
};
