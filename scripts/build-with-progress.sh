#!/usr/bin/env bash
# Builds targets of a configured build folder quietly: warnings and errors show as they come, and in
# place of a line per file one line at each tenth of the way, so that a long first build shows that it
# moves. The build folder must have been configured for Ninja (scripts/configure-build.sh).
#
#   scripts/build-with-progress.sh BUILD_FOLDER JOBS TARGET...
set -euo pipefail
build=$1
jobs=$2
shift 2

# Ninja itself rather than through cmake --build, whose own start costs as much CPU time as Ninja's
# check of a build with nothing to do. Ninja starts each line of a step with "[finished/total] "; the
# status format is set here, whatever the caller's environment sets, since the tenths are read from it.
NINJA_STATUS='[%f/%t] ' ninja -C "$build" -j"$jobs" "$@" 2>&1 |
    awk '
        match($0, /^\[[0-9]+\/[0-9]+\] /) {
            split(substr($0, RSTART + 1, RLENGTH - 3), done, "/")
            tenth = done[2] > 0 ? int(done[1] * 10 / done[2]) * 10 : 0
            if (tenth > shown && tenth < 100) {
                printf "  %d%%\n", tenth
                fflush()
                shown = tenth
            }
            next
        }
        /^ninja: (Entering directory|no work to do\.)/ { next }
        { print; fflush() }
    '
