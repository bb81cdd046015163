#include "common/EndProcess.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

void endProcess(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}
