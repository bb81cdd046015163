#pragma once

class IoBuffer;

class BufferUtils {
public:
    virtual ~BufferUtils() = default;

    // Moves up to `count` bytes from the source's position to the end of the destination and returns
    // how many moved (0 when either buffer is null). Never reads past the source's limit.
    static int copy(IoBuffer* destination, IoBuffer* source, int count);
};
