/*
 * Reads a single byte range against a file size, builds weak entity tags and HTTP dates, and
 * decides whether the conditional headers allow a 304. Each function depends only on its
 * arguments, except httpDate, which keeps a per-thread copy of its last result.
 */
#include "http/HttpByteServing.h"

#include <time.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr int64_t kMaxNumber = std::numeric_limits<int64_t>::max();

// Reads the digits at `at` (at least one) and moves past them; a number too long for 64 bits saturates,
// which puts it past any file.
bool readNumber(const std::string& text, size_t& at, int64_t& value) {
    const size_t begin = at;
    value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        const int digit = text[at] - '0';
        // The number saturates before the multiply can overflow: once value exceeds (max - digit)
        // / 10 it becomes kMaxNumber and stays there, which then fails every later size check.
        value = value > (kMaxNumber - digit) / 10 ? kMaxNumber : value * 10 + digit;
        ++at;
    }
    return at > begin;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The tag without its weakness marker: the weak comparison of two tags compares these.
std::string opaqueTag(std::string tag) {
    if (tag.compare(0, 2, "W/") == 0) tag.erase(0, 2);
    return tag;
}

std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

ByteRange parseByteRange(const std::string& value, int64_t size) {
    static const std::string kUnit = "bytes=";
    ByteRange range;
    if (value.compare(0, kUnit.size(), kUnit) != 0) return range;
    // The first range of the set; later ones are not served.
    const std::string spec = trimmed(value.substr(kUnit.size(), value.find(',') - kUnit.size()));
    size_t at = 0;
    int64_t first = 0;
    int64_t last = 0;
    if (!spec.empty() && spec[0] == '-') {
        at = 1;
        int64_t suffix = 0;
        // Anything after the digits, as in "-5x", makes the range unreadable rather than
        // unsatisfiable.
        if (!readNumber(spec, at, suffix) || at != spec.size()) return range;
        range.kind = ByteRange::Kind::Unsatisfiable;
        if (suffix == 0 || size <= 0) return range;
        // With size 1000, "-200" gives 800..999 and "-5000" gives the whole file, 0..999.
        first = suffix >= size ? 0 : size - suffix;
        last = size - 1;
    } else {
        if (!readNumber(spec, at, first) || at >= spec.size() || spec[at] != '-') return range;
        ++at;
        const bool hasLast = at < spec.size();
        // When an end is given, nothing may follow it, and "500-100" is unreadable rather than
        // unsatisfiable.
        if (hasLast && (!readNumber(spec, at, last) || at != spec.size() || last < first)) return range;
        range.kind = ByteRange::Kind::Unsatisfiable;
        // With size 1000, a start of 1000 or more is unsatisfiable; an empty file makes every
        // start unsatisfiable.
        if (first >= size) return range;
        // With size 1000, "900-" and "900-5000" both give 900..999.
        last = !hasLast || last >= size ? size - 1 : last;
    }
    range.kind = ByteRange::Kind::Satisfiable;
    range.first = first;
    range.last = last;
    return range;
}

std::string weakEntityTag(int64_t size, int64_t modifiedMs) {
    return "W/\"" + std::to_string(size) + "-" + std::to_string(modifiedMs) + "\"";
}

std::string httpDate(int64_t seconds) {
    // Every range of a file carries its date: the last one made on this thread is kept.
    thread_local int64_t lastSeconds = INT64_MIN;
    thread_local std::string lastText;
    if (seconds == lastSeconds) return lastText;
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto time = static_cast<time_t>(seconds);
    struct tm parts {};
    // A time that gmtime_r cannot convert gives "" and leaves the cache unchanged.
    if (gmtime_r(&time, &parts) == nullptr) return std::string();
    char text[40];
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                  kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    lastSeconds = seconds;
    lastText = text;
    return lastText;
}

bool parseHttpDate(const std::string& text, int64_t& seconds) {
    // Day and month names are English whatever the locale: strptime of the "C" locale reads them.
    static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                         "%a %b %e %H:%M:%S %Y"};
    const std::string value = trimmed(text);
    // The first form that consumes the whole text wins; any trailing text makes that form fail.
    for (const char* form : kForms) {
        struct tm parts {};
        const char* end = strptime(value.c_str(), form, &parts);
        if (end != nullptr && *end == '\0') {
            seconds = static_cast<int64_t>(timegm(&parts));
            return true;
        }
    }
    return false;
}

bool isNotModified(const std::string& ifNoneMatch, const std::string& ifModifiedSince, const std::string& entityTag,
                   int64_t modifiedSeconds) {
    // A present If-None-Match decides the result even when it matches nothing, so
    // If-Modified-Since is then ignored.
    if (!trimmed(ifNoneMatch).empty()) {
        const std::string wanted = opaqueTag(entityTag);
        size_t begin = 0;
        // After a trailing comma, begin can reach the end of the text; that empty item is compared
        // like any other, and the npos from find then ends the loop.
        while (begin <= ifNoneMatch.size()) {
            const size_t comma = ifNoneMatch.find(',', begin);
            const std::string listed = trimmed(ifNoneMatch.substr(begin, comma - begin));
            // Under the weak comparison, a listed W/"5-7" matches the quoted tag "5-7", and the
            // reverse also holds.
            if (listed == "*" || opaqueTag(listed) == wanted) return true;
            if (comma == std::string::npos) break;
            begin = comma + 1;
        }
        return false;
    }
    int64_t since = 0;
    // A date equal to the modification second counts: a file modified at 100 with
    // If-Modified-Since 100 gets a 304, one modified at 101 does not, and an unreadable date never
    // does.
    return !trimmed(ifModifiedSince).empty() && parseHttpDate(ifModifiedSince, since) && modifiedSeconds <= since;
}
