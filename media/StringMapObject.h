#pragma once

#include "media/CustomSerializable.h"

#include <mutex>
#include <string>

// A name-to-value map written as an AMF0 ECMA array (the body of onMetaData, for one). One thread may
// fill it while another writes it: every operation takes the map's own mutex.
class StringMapObject : public CustomSerializable {
public:
    StringMapObject() = default;
    ~StringMapObject() override;

    const char* getClassName() const override { return "StringMapObject"; }
    void serialize(Output* output) override;
    CustomSerializable* clone() override;

    // Takes ownership of the value; a value already stored under the name is deleted and replaced.
    void put(const std::string& name, CustomSerializable* value);
    // The stored value, still owned by the map, or null.
    CustomSerializable* get(const std::string& name);

private:
    std::mutex mutex_;
    PropertyMap entries_;  // guarded by mutex_
};
