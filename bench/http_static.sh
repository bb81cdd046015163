#!/bin/bash
# Static file over HTTP: wrk against zelkhub and, in the same run, against Debian's nginx serving the
# same file (access log off). For each server: requests per second, server CPU milliseconds per 1000
# requests, and the resident memory after a warm-up run and after a second, bounded run.
#
#   bench/http_static.sh [-b build/release] [-t 10] [-c 32] [-w 4] [-s 4096] [-m]
#
# -b  the build folder holding zelkhub/zelkhub (default build/release)
# -t  seconds of the measured run (default 10; the warm-up is half as long)
# -c  wrk connections (default 32), -w wrk threads (default 4)
# -s  size in bytes of the served file (default 4096)
# -m  ask for a page that is not there instead: every answer a 404, counted under "run errors"
#
# Needs wrk and nginx (Debian packages wrk and nginx-light or nginx).
set -euo pipefail

build="build/release"
seconds=10
connections=32
threads=4
size=4096
target=file.bin
while getopts "b:t:c:w:s:m" option; do
    case "$option" in
        b) build="$OPTARG" ;;
        t) seconds="$OPTARG" ;;
        c) connections="$OPTARG" ;;
        w) threads="$OPTARG" ;;
        s) size="$OPTARG" ;;
        m) target=missing.html ;;
        *) sed -n '2,14p' "$0"; exit 2 ;;
    esac
done
program="$build/zelkhub/zelkhub"
[[ -x "$program" ]] || { echo "no $program: build it first (make release)" >&2; exit 2; }
command -v wrk > /dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 2; }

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

start_static_servers "$work" "$program" file.bin "$size"
http_port=$zelkhub_http_port

# shellcheck source=bench/server_load.sh
source "$(dirname "$0")/server_load.sh"

ticks_per_second=$(getconf CLK_TCK)

# One measured run: "<requests/s> <CPU ms per 1000 requests> <errors>".
measure() {
    local url=$1 duration=$2 before after report requests rate errors
    before=$(cpu_ticks)
    report=$(wrk -t "$threads" -c "$connections" -d "${duration}s" "$url")
    after=$(cpu_ticks)
    requests=$(awk '/requests in/ { print $1 }' <<< "$report")
    rate=$(awk '/^Requests\/sec/ { printf "%.0f", $2 }' <<< "$report")
    errors=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }' <<< "$report")
    awk -v t=$((after - before)) -v hz="$ticks_per_second" -v r="$requests" -v rate="$rate" -v e="$errors" \
        'BEGIN { printf "%s %.1f %s\n", rate, t * 1000000 / hz / r, e }'
}

echo "asked for: /$target (file.bin holds $size bytes); wrk -t $threads -c $connections; measured run ${seconds} s after a warm-up of $((seconds / 2)) s"
printf "%-8s %12s %22s %12s %14s %14s\n" server "requests/s" "CPU ms per 1000 req" "run errors" "RSS warm (KB)" "RSS after (KB)"
for server in zelkhub nginx; do
    if [[ $server == zelkhub ]]; then pid=$zelkhub_pid port=$http_port; else pid=$nginx_pid port=$nginx_port; fi
    url="http://127.0.0.1:$port/$target"
    measure_processes "$pid"
    measure "$url" $((seconds / 2 > 0 ? seconds / 2 : 1)) > /dev/null
    warm=$(resident_kb)
    read -r rate cpu errors <<< "$(measure "$url" "$seconds")"
    printf "%-8s %12s %22s %12s %14s %14s\n" "$server" "$rate" "$cpu" "$errors" "$warm" "$(resident_kb)"
done
