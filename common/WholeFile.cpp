#include "common/WholeFile.h"

#include <cstdio>

bool readFileBytes(const std::string& path, std::string& out, size_t maxBytes) {
    FILE* file = std::fopen(path.c_str(), "rbe");  // "e": close-on-exec
    if (file == nullptr) return false;
    std::string bytes;
    char piece[65536];
    bool ok = true;
    for (;;) {
        const size_t count = std::fread(piece, 1, sizeof(piece), file);
        bytes.append(piece, count);
        if (bytes.size() > maxBytes) {
            ok = false;
            break;
        }
        if (count < sizeof(piece)) {
            ok = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    if (ok) out = std::move(bytes);
    return ok;
}
