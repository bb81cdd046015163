#!/usr/bin/env bash
# Builds targets of a configured build folder quietly: warnings and errors show as they come, and in
# place of a line per file one line at each tenth of the way, so that a long first build shows that it
# moves. The build folder must have been configured with CMAKE_RULE_MESSAGES on.
#
#   scripts/build-with-progress.sh BUILD_FOLDER JOBS TARGET...
set -euo pipefail
build=$1
jobs=$2
shift 2

cmake --build "$build" -j"$jobs" --target "$@" -- --no-print-directory 2>&1 |
    awk '
        match($0, /^\[ *[0-9]+%\]/) {
            percent = substr($0, RSTART + 1, RLENGTH - 3) + 0
            tenth = int(percent / 10) * 10
            if (tenth > shown && tenth < 100) {
                printf "  %d%%\n", tenth
                fflush()
                shown = tenth
            }
            next
        }
        { print; fflush() }
    '
