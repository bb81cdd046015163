#!/bin/bash
# One MP4 file fetched in 1 MiB byte ranges by many concurrent clients: wrk (a Lua script walks the
# file in ranges) against zelkhub's byte serving of a VOD application and, in the same run, against
# Debian's nginx serving the same file. For each server: bytes per second, server CPU seconds per GiB
# sent, peak resident memory during the run.
#
#   bench/http_mp4_ranges.sh [-b build/release] [-t 10] [-c 64] [-w 4] [-d 60]
#
# -b  the build folder holding zelkhub/zelkhub (default build/release)
# -t  seconds of the measured run (default 10; a warm-up of half as long comes first)
# -c  concurrent clients: wrk connections (default 64), -w wrk threads (default 4)
# -d  seconds of the MP4 made by ffmpeg (720p at 8 Mbit/s, about 1 MB a second; default 60)
#
# Needs ffmpeg, wrk and nginx (Debian packages ffmpeg, wrk and nginx-light or nginx).
set -euo pipefail

build="build/release"
seconds=10
connections=64
threads=4
duration=60
while getopts "b:t:c:w:d:" option; do
    case "$option" in
        b) build="$OPTARG" ;;
        t) seconds="$OPTARG" ;;
        c) connections="$OPTARG" ;;
        w) threads="$OPTARG" ;;
        d) duration="$OPTARG" ;;
        *) sed -n '2,14p' "$0"; exit 2 ;;
    esac
done
source_tree=$(cd "$(dirname "$0")/.." && pwd)
program="$build/zelkhub/zelkhub"
[[ -x "$program" ]] || { echo "no $program: build it first (make release)" >&2; exit 2; }
for tool in ffmpeg wrk; do
    command -v "$tool" > /dev/null || { echo "$tool is missing" >&2; exit 2; }
done

work=$(mktemp -d)
# nginx workers run as an unprivileged user: they must be able to read the file.
chmod 755 "$work"
server_pids=()
cleanup() {
    for pid in "${server_pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/local_servers.sh
source "$(dirname "$0")/local_servers.sh"

# The file both servers serve: zelkhub from its VOD application "vod" (data/vod/), nginx from its root.
mkdir -p "$work/zelkhub/data/vod" "$work/zelkhub/conf" "$work/nginx/logs" "$work/nginx/html/vod"
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "testsrc2=size=1280x720:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" -t "$duration" -c:v libx264 -preset ultrafast \
    -b:v 8M -c:a aac "$work/zelkhub/data/vod/a.mp4"
cp "$work/zelkhub/data/vod/a.mp4" "$work/nginx/html/vod/a.mp4"
chmod 755 "$work/nginx/html" "$work/nginx/html/vod"
file_size=$(stat -c %s "$work/nginx/html/vod/a.mp4")

http_port=$(free_port)
cp "$program" "$work/zelkhub/zelkhub"
cp "$source_tree/conf/log4j.properties" "$work/zelkhub/conf/"
echo "<startup><port>$(free_port)</port><rtsp_port>$(free_port)</rtsp_port><http_port>$http_port</http_port><p2p_port>$(free_port)</p2p_port></startup>" \
    > "$work/zelkhub/conf/startup.xml"
echo '<vods><vod id="1" appname="vod" /></vods>' > "$work/zelkhub/conf/vodinfo.xml"
echo '<security><access-policy allowIP="true" domains="" /></security>' > "$work/zelkhub/conf/security.xml"
(cd "$work/zelkhub" && exec ./zelkhub > /dev/null 2>&1) &
zelkhub_pid=$!
server_pids+=("$zelkhub_pid")

nginx_port=$(free_port)
start_static_nginx "$work/nginx" "$nginx_port" "root $work/nginx/html;"
server_pids+=("$nginx_pid")

wait_for_url "http://127.0.0.1:$http_port/vod/a.mp4"
wait_for_url "http://127.0.0.1:$nginx_port/vod/a.mp4"

# Each wrk thread walks the file in 1 MiB ranges from a starting range of its own; replies other than
# 206 show as wrk's "Non-2xx" only when they are errors, so the script counts them itself.
cat > "$work/ranges.lua" << LUA
local size = $file_size
local piece = 1048576
local pieces = math.ceil(size / piece)
next_piece = 0
setup = function(thread)
    thread:set("next_piece", math.random(0, pieces - 1))
end
request = function()
    local first = (next_piece % pieces) * piece
    next_piece = next_piece + 1
    local last = math.min(first + piece - 1, size - 1)
    return wrk.format("GET", nil, { ["Range"] = "bytes=" .. first .. "-" .. last })
end
LUA

# shellcheck source=bench/server_load.sh
source "$(dirname "$0")/server_load.sh"

# Bytes of wrk's "N requests in Ts, X.YYGB read".
bytes_read() {
    awk '/requests in/ {
        value = $(NF - 1); unit = value; sub(/^[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", value)
        scale = unit == "KB" ? 1024 : unit == "MB" ? 1048576 : unit == "GB" ? 1073741824 : unit == "TB" ? 1099511627776 : 1
        printf "%.0f", value * scale
    }' <<< "$1"
}

run_wrk() { wrk -t "$threads" -c "$connections" -d "${2}s" --timeout 30s -s "$work/ranges.lua" "$1"; }

echo "file: $file_size bytes in 1 MiB ranges; wrk -t $threads -c $connections; ${seconds} s measured after a warm-up"
printf "%-8s %10s %15s %12s %15s %8s\n" server "MB/s" "CPU s per GiB" "requests/s" "peak RSS (MB)" "errors"
for server in zelkhub nginx; do
    if [[ $server == zelkhub ]]; then pid=$zelkhub_pid port=$http_port; else pid=$nginx_pid port=$nginx_port; fi
    url="http://127.0.0.1:$port/vod/a.mp4"
    measure_processes "$pid"
    run_wrk "$url" $((seconds / 2 > 0 ? seconds / 2 : 1)) > /dev/null
    run_wrk "$url" "$seconds" > "$work/report" &
    wrk_pid=$!
    measure_window "$seconds"
    wait "$wrk_pid"
    report=$(cat "$work/report")
    bytes=$(bytes_read "$report")
    rate=$(awk '/^Requests\/sec/ { printf "%.0f", $2 }' <<< "$report")
    errors=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }' <<< "$report")
    awk -v ticks="$measured_ticks" -v hz="$(getconf CLK_TCK)" -v bytes="$bytes" -v s="$seconds" -v rate="$rate" \
        -v peak="$peak_kb" -v server="$server" -v errors="$errors" 'BEGIN {
        printf "%-8s %10.0f %15.3f %12s %15.1f %8s\n", server, bytes / s / 1048576, ticks / hz / (bytes / 1073741824),
               rate, peak / 1024, errors
    }'
done
