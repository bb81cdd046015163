// The bytes of a seed of the fuzz targets' corpora (fuzz/corpus/<target>/<file>), which the targets that
// serve media from a program folder use as their files. The target's list defines ZELK_FUZZ_CORPUS, the
// corpus folder of the source tree; a missing seed stops the target, whose inputs would otherwise test
// less than they say.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/WholeFile.h"

namespace fuzzsupport {

inline std::string corpusFile(const char* name) {
    std::string bytes;
    if (!readFileBytes(std::string(ZELK_FUZZ_CORPUS) + "/" + name, bytes)) {
        std::fprintf(stderr, "the fuzz corpus file %s is missing\n", name);
        std::abort();
    }
    return bytes;
}

}  // namespace fuzzsupport
