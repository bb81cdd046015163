// zelkfetch URL DESTINATION: downloads the URL (plain HTTP) into the file DESTINATION. Exit status 0
// when the whole file arrived and was put in place, 1 when the download failed (DESTINATION is then
// untouched), 2 for a wrong command line. The media server runs it with its standard streams on
// /dev/null; the reason of a failure goes to the standard error for whoever runs it by hand.
#include <cstdio>

#include "zelkfetch/FileDownload.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zelkfetch URL DESTINATION\n");
        return 2;
    }
    FileDownload download;
    if (!download.run(argv[1], argv[2])) {
        std::fprintf(stderr, "zelkfetch: %s\n", download.errorText().c_str());
        return 1;
    }
    return 0;
}
