#!/bin/bash
# How long another user waits for a reply of zelkhub while publishers send to it. For each count of
# publishers given (0 for none) a fresh zelkhub is started with that many channels live/stream1 ...
# published in real time, and after a warm-up bench/reply_latency.py takes the medians of N requests of
# each kind, each on a connection of its own: a 3-byte static page over HTTP, an admin command
# (GetServerStartTime) and an RTSP DESCRIBE of live/stream1 (a 404 while nothing publishes it). One line
# per count; compare the lines of one run, since the machine's load moves every figure.
#
#   bench/reply_latency.sh [-c "0 1 250"] [-e LOOPS] [-p encoder|ffmpeg] [-n 20] [-m MERGE_MS] [-a CPUS]
#                          [-b 600k] [-s 640x360] [-T 4] [-B build/release]
#
# -c  the counts of publishers, one server each (default "0 1 250")
# -e  zelkhub's event_loops (default: the shipped value, one loop per processor)
# -p  the publishers: "encoder" (default) the light publishers of bench_rtmp_load, which send as real
#     encoders do (128-byte chunks, each chunk's header and body in a send of its own); "ffmpeg" one
#     `ffmpeg -re -stream_loop -1 -i source.flv -c copy -f flv` per channel
# -n  requests of each kind for each figure (default 20)
# -m  zelkhub's write_merge_ms (default: the shipped value)
# -a  run zelkhub on these cores only (`taskset -c CPUS`), away from the load clients
# -b  total bit rate of the test stream (video + 64k AAC), -s its picture size (default 600k, 640x360: the
#     many-channel load of bench/rtmp_compare.sh)
# -T  threads of the light publishers (default 4)
# -B  the optimised build folder (default build/release: `make release`)
set -euo pipefail

counts="0 1 250"
loops=""
publishers=encoder
samples=20
merge=""
server_cpus=""
bitrate=600k
size=640x360
client_threads=4
build=build/release
while getopts "c:e:p:n:m:a:b:s:T:B:" option; do
    case "$option" in
        c) counts="$OPTARG" ;;
        e) loops="$OPTARG" ;;
        p) publishers="$OPTARG" ;;
        n) samples="$OPTARG" ;;
        m) merge="$OPTARG" ;;
        a) server_cpus="$OPTARG" ;;
        b) bitrate="$OPTARG" ;;
        s) size="$OPTARG" ;;
        T) client_threads="$OPTARG" ;;
        B) build="$OPTARG" ;;
        *) sed -n '2,24p' "$0"; exit 2 ;;
    esac
done
[[ $publishers == encoder || $publishers == ffmpeg ]] || { echo "-p: encoder or ffmpeg" >&2; exit 2; }
source_tree=$(cd "$(dirname "$0")/.." && pwd)
load="$build/bench/bench_rtmp_load"
for needed in "$build/zelkhub/zelkhub" "$load"; do
    [[ -x "$needed" ]] || { echo "missing $needed (make release)" >&2; exit 2; }
done

# shellcheck source=bench/local_servers.sh
source "$source_tree/bench/local_servers.sh"

work=$(mktemp -d)
zelkhub_pid=""
publisher_pids=()
stop_all() {
    if ((${#publisher_pids[@]})); then
        kill "${publisher_pids[@]}" 2> /dev/null || true
        wait "${publisher_pids[@]}" 2> /dev/null || true
        publisher_pids=()
    fi
    if [[ -n "$zelkhub_pid" ]]; then
        kill "$zelkhub_pid" 2> /dev/null || true
        wait "$zelkhub_pid" 2> /dev/null || true
        zelkhub_pid=""
    fi
}
trap 'stop_all; rm -rf "$work"' EXIT

echo "encoding the test stream ($size, $bitrate in all, H.264 + AAC, 30 fps, key frame every 2 s)..."
encode_test_stream "$work/source.flv" "$size" "$(( ${bitrate%k} - 64 ))k" 64k 20

# Starts `count` publishers of live/stream1 ... on the RTMP port.
start_publishers() {
    local port=$1 count=$2 c
    ((count > 0)) || return 0
    if [[ $publishers == ffmpeg ]]; then
        for ((c = 1; c <= count; c++)); do
            ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i "$work/source.flv" -c copy -f flv \
                "rtmp://127.0.0.1:$port/live/stream$c" > /dev/null 2>&1 &
            publisher_pids+=($!)
            if ((c % 50 == 0)); then sleep 0.2; fi
        done
    else
        # With one channel the load client publishes the URL as it is, with more it appends 1 ... count.
        local url="rtmp://127.0.0.1:$port/live/stream"
        ((count == 1)) && url+=1
        "$load" --url "$url" --flv "$work/source.flv" --players 0 --channels "$count" --seconds 100000 --warmup 0 \
            --threads "$client_threads" --publishers encoder > /dev/null 2>&1 &
        publisher_pids+=($!)
    fi
}

printf "%-10s %-10s %10s %10s %10s %8s %12s\n" event_loops publishers http_ms admin_ms rtsp_ms rtsp "publishing"
for count in $counts; do
    folder="$work/zelkhub-$count"
    port=$(free_port_pair)
    http_port=$(free_port)
    rtsp_port=$(free_port)
    settings="<port>$port</port><rtsp_port>$rtsp_port</rtsp_port><http_port>$http_port</http_port><p2p_port>$(free_port)</p2p_port>"
    [[ -n "$loops" ]] && settings+="<event_loops>$loops</event_loops>"
    [[ -n "$merge" ]] && settings+="<write_merge_ms>$merge</write_merge_ms>"
    lives="<lives>"
    for ((c = 1; c <= (count > 0 ? count : 1); c++)); do lives+="<live id=\"$c\" appname=\"live\" livename=\"stream$c\" />"; done
    lives+="</lives>"
    lay_out_zelkhub "$folder" "$build/zelkhub/zelkhub" "$settings" "$lives"
    mkdir -p "$folder/web"
    printf abc > "$folder/web/page.html"
    start_zelkhub "$folder"
    wait_for_port "$port" || { tail -n 5 "$folder/output.txt" "$folder/logs/rtmpServer.log" >&2; exit 1; }
    wait_for_url "http://127.0.0.1:$http_port/page.html"
    start_publishers "$port" "$count"
    # The publishers connect and send their first groups of pictures.
    sleep $((5 + count / 50))
    publishing=$(grep -c "publishes live/stream" "$folder/logs/rtmpServer.log" || true)
    result=$(python3 "$source_tree/bench/reply_latency.py" "$http_port" page.html "$((port + 1))" "$rtsp_port" \
             live/stream1 "$samples")
    field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<< "$result"; }
    printf "%-10s %-10s %10s %10s %10s %8s %12s\n" "${loops:-default}" "$count" "$(field http_ms)" \
        "$(field admin_ms)" "$(field rtsp_ms)" "$(field rtsp_status)" "$publishing"
    stop_all
done
