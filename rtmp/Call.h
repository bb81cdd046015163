#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CustomSerializable;

// A decoded RTMP command, or one the server makes: service and method name, arguments, status and
// result. The call owns its arguments and its result, except objects of class "StatusObject": those are
// the shared entries of the status-code table and are never deleted here.
class Call {
public:
    enum Status : uint8_t {
        kStatusPending = 1,          // a call the server makes, or a received command not yet answered
        kStatusSuccessResult = 2,
        kStatusSuccessVoid = 3,
        kStatusSuccess = 4,
    };

    Call() = default;
    virtual ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const std::string& getServiceName() const { return serviceName_; }
    void setServiceName(const std::string& name) { serviceName_ = name; }
    const std::string& getServiceMethodName() const { return methodName_; }
    void setServiceMethodName(const std::string& name) { methodName_ = name; }

    // A copy of the pointer list; the call keeps ownership.
    std::vector<CustomSerializable*> getArguments() const { return arguments_; }
    // Takes ownership of the arguments of a call that has none (otherwise they are deleted).
    void setArguments(const std::vector<CustomSerializable*>& arguments);

    uint8_t getStatus() const { return status_; }
    void setStatus(uint8_t status) { status_ = status; }
    CustomSerializable* getResult() const { return result_; }
    // Takes ownership; the status becomes "success with a result" or, for null, "success without".
    void setResult(CustomSerializable* result);
    bool isSuccess() const;

    // Replaces this call's content with clones of the other's (a status-table entry is shared instead).
    void copyFrom(const Call& other);
    // Deletes the result and arguments (except status-table entries) and empties the list.
    void clear();

private:
    std::string serviceName_;
    std::string methodName_;
    std::vector<CustomSerializable*> arguments_;
    uint8_t status_ = kStatusPending;
    CustomSerializable* result_ = nullptr;
};
