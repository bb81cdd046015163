#!/bin/sh
# Configures a build folder of this source folder with the given generator. A folder that another
# generator configured is cleared of that generator's cache and files first, since cmake refuses to
# change the generator of a folder in place; everything is then built again.
#
#   scripts/configure-build.sh BUILD_FOLDER GENERATOR CMAKE_ARGUMENT...
set -eu
build=$1
generator=$2
shift 2

cache="$build/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$cache"; then
    rm -rf "$cache" "$build/CMakeFiles"
fi
exec cmake -S "$(dirname "$0")/.." -B "$build" -G "$generator" "$@"
