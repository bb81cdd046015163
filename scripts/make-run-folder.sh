#!/bin/sh
# Lays out a runnable program folder: the programs (copies, since the root folder is found through
# /proc/self/exe, which resolves symlinks), the default conf/ and the first page of web/; neither
# overwrites a file the user has edited.
set -eu
build="$1"
target="$2"

# Nothing is replaced under a zelkhub that runs there, nor laid out for one that could not start.
"$(dirname "$0")/check-run-folder.py" "$target"

# data/vod is the folder of the default VOD application "vod", web/ the folder of the web pages.
mkdir -p "$target/conf" "$target/logs" "$target/data/vod" "$target/web"
for program in zelkhub zelkrelay zelkarchive zelkfetch; do
    # In the build folder or one folder down; a glob rather than a find, as each process started costs
    # a noticeable time on a busy machine. "" when there is none.
    for found in "$build/$program" "$build"/*/"$program" ""; do
        [ -f "$found" ] && [ -x "$found" ] && break
    done
    # Copied only when it changed: a start with nothing rebuilt writes nothing.
    [ -n "$found" ] && ! cmp -s "$found" "$target/$program" && cp -f "$found" "$target/$program"
done
for file in conf/*; do
    [ -e "$file" ] || continue
    name=${file##*/}
    # Settings can hold keys and passwords: only the owner may read them.
    [ -e "$target/conf/$name" ] || install -m 600 "$file" "$target/conf/$name"
done
# The page that "/" serves (web/index.html), with the same care as a setting.
for file in web/*; do
    [ -e "$file" ] || continue
    [ -e "$target/web/${file##*/}" ] || cp "$file" "$target/web/${file##*/}"
done
echo "program folder: $target"
