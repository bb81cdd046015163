#pragma once

// An abstract byte sink: the MP4 rewriting code writes through it into a file (MP4Writer) or, later,
// into an HTTP reply, so the same code produces either.
class DataOutputStream {
public:
    virtual ~DataOutputStream() = default;
    // The bytes taken (all of them), or -1 when the sink can take no more.
    virtual int write(const void* bytes, int length) = 0;
};
