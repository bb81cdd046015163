#pragma once

#include <cstdint>
#include <string>

// The rules of plain HTTP byte serving that the MP4 sender applies: the "Range" header read against the
// file's size, and the validators (entity tag, modification date) with the conditional-request test.
// Pure functions of their arguments, callable from any thread.

struct ByteRange {
    enum class Kind {
        Unreadable,     // not a byte range this server reads: "400 Bad Request"
        Unsatisfiable,  // starts at or past the end (or asks for no byte): "416 Range Not Satisfiable"
        Satisfiable,    // the bytes first..last, both inside the file
    };
    Kind kind = Kind::Unreadable;
    int64_t first = 0;
    int64_t last = 0;
};

// A Range value of the form "bytes=A-B", "bytes=A-" or "bytes=-N" against a file of `size` bytes. An end
// past the file is cut to its last byte; "-N" names the last N bytes (the whole file when N is larger).
// Of several ranges only the first is served. A start after its end, a missing "-", another unit or
// anything but digits where numbers belong is unreadable.
ByteRange parseByteRange(const std::string& value, int64_t size);

// The weak entity tag of a file version, with its quotes: W/"<size>-<modification time in ms>".
std::string weakEntityTag(int64_t size, int64_t modifiedMs);
// An HTTP date (IMF-fixdate, GMT) of seconds since the epoch: "Wed, 18 Nov 2015 14:34:32 GMT".
std::string httpDate(int64_t seconds);
// Seconds since the epoch of an HTTP date in any of the three forms HTTP allows (IMF-fixdate, the
// obsolete RFC 850 form and asctime's); false when the text is none of them.
[[nodiscard]] bool parseHttpDate(const std::string& text, int64_t& seconds);

// Whether a request with these conditional headers ("" when absent) gets "304 Not Modified": an
// If-None-Match decides alone (a listed tag equal to `entityTag` under the weak comparison, or "*");
// otherwise an If-Modified-Since date that is not older than the file's modification second.
bool isNotModified(const std::string& ifNoneMatch, const std::string& ifModifiedSince, const std::string& entityTag,
                   int64_t modifiedSeconds);
