#!/bin/bash
# Connections opened and closed at once, by the thousand a second from several loopback addresses, beside
# another user's small page: zelkhub's ports and, in the same run, Debian's nginx serving the same page
# under the same flood (its RTMP module for the RTMP flood; nothing for RTSP). For each flooded port and
# server, the page's p50 / p99 / longest time (a GET on a new connection every 20 ms) before the flood,
# during it and after it, and the server's resident memory before, at its peak during the flood and at
# the end of the time after it.
#
#   bench/connect_flood.sh [-H] [-M] [-S] [-b build/release] [-t 20] [-a 45] [-n 10] [-r 3300] [-j 4] [-s 4096]
#
# -H  flood the HTTP port: connect and close (the default when no port is named)
# -M  flood the RTMP port: connect, the handshake's first block (C0+C1), close
# -S  flood the RTSP port: connect, OPTIONS, close
# -b  the build folder holding zelkhub/zelkhub and bench/bench_connect_flood (default build/release)
# -t  seconds of the page alone before the flood, and of the flood (default 20)
# -a  seconds of the page after the flood (default 45: longer than the 30-40 s of deferred deletion, so
#     the memory at the end shows whether it came back)
# -n  source addresses of the flood, 127.0.0.2 onwards (default 10)
# -r  connects a second of the flood (default 3300), -j its threads (default 4)
# -s  size in bytes of the page (default 4096)
#
# Needs nginx (Debian package nginx-light or nginx) and its RTMP module (libnginx-mod-rtmp).
set -euo pipefail

build="build/release"
seconds=20
after=45
addresses=10
rate=3300
threads=4
size=4096
floods=()
while getopts "HMSb:t:a:n:r:j:s:" option; do
    case "$option" in
        H) floods+=(http) ;;
        M) floods+=(rtmp) ;;
        S) floods+=(rtsp) ;;
        b) build="$OPTARG" ;;
        t) seconds="$OPTARG" ;;
        a) after="$OPTARG" ;;
        n) addresses="$OPTARG" ;;
        r) rate="$OPTARG" ;;
        j) threads="$OPTARG" ;;
        s) size="$OPTARG" ;;
        *) sed -n '2,22p' "$0"; exit 2 ;;
    esac
done
((${#floods[@]} > 0)) || floods=(http)
program="$build/zelkhub/zelkhub"
load="$build/bench/bench_connect_flood"
[[ -x "$program" ]] || { echo "no $program: build it first (make release)" >&2; exit 2; }
[[ -x "$load" ]] || { echo "no $load: build it first (make release)" >&2; exit 2; }

work=$(mktemp -d)
# nginx workers run as an unprivileged user: they must be able to read the page.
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
# shellcheck source=bench/server_load.sh
source "$(dirname "$0")/server_load.sh"

nginx_rtmp_port=$(free_port)
nginx_top_level="load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;"
nginx_blocks="rtmp { server { listen 127.0.0.1:$nginx_rtmp_port; application live { live on; } } }"
start_static_servers "$work" "$program" page.html "$size"

# The page for `duration` seconds while the measured processes' peak memory is sampled every second:
# prints the page's line after `label` and sets peak_kb.
page_with_peak() {
    local label=$1 port=$2 duration=$3 fetcher s now_kb
    "$load" page --port "$port" --seconds "$duration" > "$work/page.txt" &
    fetcher=$!
    peak_kb=$(resident_kb)
    for ((s = 0; s < duration; s++)); do
        sleep 1
        now_kb=$(resident_kb)
        ((now_kb > peak_kb)) && peak_kb=$now_kb
    done
    wait "$fetcher"
    echo "$label $(cat "$work/page.txt")"
}

# The port of `server` that the flood of `kind` goes to; nothing when the server has none.
flooded_port() {
    local server=$1 kind=$2
    case "$server/$kind" in
        zelkhub/http) echo "$zelkhub_http_port" ;;
        zelkhub/rtmp) echo "$zelkhub_rtmp_port" ;;
        zelkhub/rtsp) echo "$zelkhub_rtsp_port" ;;
        nginx/http) echo "$nginx_port" ;;
        nginx/rtmp) echo "$nginx_rtmp_port" ;;
    esac
}

# What a flood connection says before it closes (bench_connect_flood --says).
declare -A says=([http]=nothing [rtmp]=rtmp [rtsp]=rtsp)

echo "page: GET /page.html ($size bytes) on a new connection every 20 ms; flood: $rate connects a second from $addresses addresses ($threads threads) for $seconds s; after it: $after s"
for kind in "${floods[@]}"; do
for server in zelkhub nginx; do
    flood_port=$(flooded_port "$server" "$kind")
    [[ -n $flood_port ]] || continue
    if [[ $server == zelkhub ]]; then pid=$zelkhub_pid port=$zelkhub_http_port; else pid=$nginx_pid port=$nginx_port; fi
    measure_processes "$pid"
    "$load" page --port "$port" --seconds 2 > /dev/null
    before_kb=$(resident_kb)
    echo "== $server, $kind flood"
    page_with_peak "before the flood:" "$port" "$seconds"
    "$load" flood --port "$flood_port" --says "${says[$kind]}" --addresses "$addresses" --rate "$rate" \
        --seconds "$seconds" --threads "$threads" > "$work/flood.txt" &
    flood=$!
    page_with_peak "during the flood:" "$port" "$seconds"
    during_kb=$peak_kb
    wait "$flood"
    cat "$work/flood.txt"
    page_with_peak "after the flood: " "$port" "$after"
    printf "resident memory: %d MB before, %d MB at the peak during the flood, %d MB at the end\n" \
        $((before_kb / 1024)) $((during_kb / 1024)) $(($(resident_kb) / 1024))
done
done
