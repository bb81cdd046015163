/*
 * Holds owned AMF values by name, serialises them as a map, and deep-copies them, always under the
 * map's mutex.
 */
#include "media/StringMapObject.h"

#include "media/AmfOutput.h"

StringMapObject::~StringMapObject() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

void StringMapObject::serialize(Output* output) {
    std::lock_guard<std::mutex> lock(mutex_);
    output->WriteMap(entries_);
}

CustomSerializable* StringMapObject::clone() {
    // The copy is made outside the lock, and put on it takes the copy's own mutex, not this one.
    auto* copy = new StringMapObject();
    std::lock_guard<std::mutex> lock(mutex_);
    // Each value is deep-copied through its own clone, so the copy owns separate objects.
    for (const auto& entry : entries_) copy->put(entry.first, entry.second->clone());
    return copy;
}

void StringMapObject::put(const std::string& name, CustomSerializable* value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // reset deletes any value stored under the name before; a new name first gets an empty slot.
    entries_[name].reset(value);
}

CustomSerializable* StringMapObject::get(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(name);
    // The pointer stays valid until the name is put again or the map is destroyed.
    return found == entries_.end() ? nullptr : found->second.get();
}
