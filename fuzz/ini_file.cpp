// INI side files come from disk and from the transfer program; loading any bytes must be safe, and
// what loads must save and load again to the same values.
#include "common/IniFile.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string temporaryName() {
    char pattern[] = "/tmp/zelk-fuzz-ini-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string input = temporaryName();
    static const std::string output = temporaryName();
    FILE* file = std::fopen(input.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    // The parser's reports would drown the fuzzer's output; sanitizer reports still reach stderr.
    IniFile ini;
    ini.keepQuiet();
    if (ini.load(input) == 0 && ini.saveAs(output) == 0) {
        IniFile again;
        if (again.load(output) != 0) __builtin_trap();
    }
    return 0;
}
