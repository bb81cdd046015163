#include "streams/StreamServices.h"

namespace {

StreamServices& installed() {
    static StreamServices services;
    return services;
}

}  // namespace

void installStreamServices(const StreamServices& services) { installed() = services; }

const StreamServices& streamServices() { return installed(); }
