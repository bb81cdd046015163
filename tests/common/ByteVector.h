#pragma once

#include <string>

// A stand-in with the operations of the network library's byte buffer that the ServerUtil templates
// use, so that this layer's tests need not depend on a higher layer.
struct ByteVector {
    std::string bytes;
    int readPosition = 0;

    int put(int byte) {
        bytes.push_back(static_cast<char>(byte));
        return limit();
    }
    ByteVector* putBytes(const void* data, int length) {
        bytes.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return this;
    }
    int get() { return static_cast<unsigned char>(bytes.at(static_cast<size_t>(readPosition++))); }
    const char* array() const { return bytes.data(); }
    int limit() const { return static_cast<int>(bytes.size()); }
};
