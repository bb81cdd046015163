/*
 * Keeps a call's arguments and result as owned raw pointers. release and cloneOrShare spot
 * status-table entries by the class name "StatusObject", so those entries are never deleted or
 * cloned on any path. clear is the single place that empties a call; the destructor and copyFrom
 * both go through it.
 */
#include "rtmp/Call.h"

#include <cstring>

#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/StatusObject.h"
#include "media/StringObject.h"

namespace {

bool isSharedStatus(const CustomSerializable* object) {
    return object && std::strcmp(object->getClassName(), "StatusObject") == 0;
}

void release(CustomSerializable* object) {
    if (!isSharedStatus(object)) delete object;
}

// A status-table entry is shared, never copied: a copy would be owned by nobody.
CustomSerializable* cloneOrShare(CustomSerializable* object) {
    if (!object || isSharedStatus(object)) return object;
    return object->clone();
}

}  // namespace

Call::~Call() {
    clear();
}

void Call::setArguments(const std::vector<CustomSerializable*>& arguments) {
    // A call that already has arguments keeps them unchanged; the incoming list is released
    // instead.
    if (!arguments_.empty()) {
        for (CustomSerializable* argument : arguments) release(argument);
        return;
    }
    arguments_ = arguments;
}

void Call::setResult(CustomSerializable* result) {
    // Without this check, setting the same pointer again would delete the object that is then
    // stored.
    if (result_ != result) release(result_);
    result_ = result;
    status_ = result ? kStatusSuccessResult : kStatusSuccessVoid;
}

bool Call::isSuccess() const {
    return status_ == kStatusSuccessResult || status_ == kStatusSuccessVoid || status_ == kStatusSuccess;
}

void Call::copyFrom(const Call& other) {
    if (&other == this) return;
    // This call's old objects are released before the clones take their place.
    clear();
    for (CustomSerializable* argument : other.arguments_) arguments_.push_back(cloneOrShare(argument));
    result_ = cloneOrShare(other.result_);
    serviceName_ = other.serviceName_;
    methodName_ = other.methodName_;
    status_ = other.status_;
}

void Call::clear() {
    release(result_);
    // Nulled so that a later clear or the destructor does not release the same result twice.
    result_ = nullptr;
    for (CustomSerializable* argument : arguments_) release(argument);
    arguments_.clear();
}
