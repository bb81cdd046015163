#pragma once

#include "media/CustomSerializable.h"

#include <map>
#include <mutex>
#include <string>

// A status with extra number and string properties, as the status-code table holds it. Table entries
// are shared between sessions, so the property setters, serialize and clone take the object's mutex.
class StatusObject : public CustomSerializable {
public:
    StatusObject() = default;
    StatusObject(std::string code, std::string level, std::string description)
        : code_(std::move(code)), level_(std::move(level)), description_(std::move(description)) {}

    const char* getClassName() const override { return "StatusObject"; }
    // An object: level, code, description, then the number properties and the string properties, each
    // in name order.
    void serialize(Output* output) override;
    CustomSerializable* clone() override;

    void setStringProperty(const std::string& name, const std::string& value);
    void setNumberProperty(const std::string& name, int value);
    std::string getCode() const { return code_; }
    std::string getLevel() const { return level_; }
    std::string getDescription() const { return description_; }

private:
    std::string code_;
    std::string level_;
    std::string description_;
    std::mutex mutex_;
    std::map<std::string, std::string> stringProperties_;  // guarded by mutex_
    std::map<std::string, int> numberProperties_;          // guarded by mutex_
};
