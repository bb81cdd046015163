#pragma once

#include "media/CustomSerializable.h"

#include <string>

// One status notification (level, code, description, details, clientid), created per event by the
// streams and play engines and sent in an "onStatus" command.
class Status : public CustomSerializable {
public:
    Status() = default;
    // Level "status", the other texts empty.
    explicit Status(std::string code) : code_(std::move(code)), level_("status") {}

    const char* getClassName() const override { return "Status"; }
    // An object with level, code, description, details (also when empty) and clientid, in this order.
    void serialize(Output* output) override;
    CustomSerializable* clone() override;

    void setClientid(int clientid) { clientid_ = clientid; }
    void setDescription(std::string description) { description_ = std::move(description); }
    void setDetails(std::string details) { details_ = std::move(details); }
    void setLevel(std::string level) { level_ = std::move(level); }
    std::string getCode() const { return code_; }

private:
    std::string code_;
    std::string level_;
    int clientid_ = 0;
    std::string description_;
    std::string details_;
};
