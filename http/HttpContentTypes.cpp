/*
 * Picks a file's Content-Type from the last ending of its name, by a case-insensitive scan of a
 * fixed table.
 */
#include "http/HttpContentTypes.h"

#include <strings.h>

namespace {

struct TypeOfEnding {
    const char* ending;
    const char* type;
};

constexpr TypeOfEnding kTypes[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".m3u8", "application/x-mpegurl"},  // as the /hls/ playlists
    {".ts", "video/mp2t"},
    {".mp4", "video/mp4"},
    {".flv", "video/x-flv"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
};

}  // namespace

const char* contentTypeOfFile(const std::string& path) {
    // rfind's npos plus one wraps to 0; a dot inside a folder name, as in "a.b/c" (dot at 1, name
    // at 4), gives "".
    const size_t nameStart = path.rfind('/') + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < nameStart) return "";
    for (const TypeOfEnding& entry : kTypes) {
        // The whole ending from the dot is compared, so "x.MP4" matches but "x.mp4.part" does not.
        if (::strcasecmp(path.c_str() + dot, entry.ending) == 0) return entry.type;
    }
    return "";
}
