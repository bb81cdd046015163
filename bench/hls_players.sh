#!/bin/bash
# HLS load: N light HLS players (bench_hls_load: each polls the playlist and fetches every new segment)
# of one live stream, against zelkhub's /hls/ and, in the same run, against Debian's nginx serving the
# same data folder as static files. One ffmpeg publisher sends the test stream to zelkhub, whose HLS
# output writes the playlist and segments that both servers serve. For each server it prints the CPU
# seconds per player-minute, the peak resident memory and the players' counts (fed: every segment
# fetched, none later than a target duration after it was listed); for zelkhub also its CPU with the
# publisher and no players (the muxing and segment writing that nginx does not do), and the ratio of the
# two servers' CPU per player.
#
#   bench/hls_players.sh [-n 200] [-t 30] [-s 1280x720] [-b 2500k] [-d 2] [-l 5] [-p 1000] [-B build/release]
#                        [-c CPUS] [-e LOOPS] [-w WORKERS]
#
# -n  players                   -t  seconds measured per server (after a warm-up of 8 s)
# -s  picture size, -b  video bit rate of the published stream (AAC 128k on top)
# -d  HLS segment length in seconds (`hls` duration), -l  segments in the playlist (`hls` slicenum)
# -p  the players' playlist poll interval in milliseconds
# -B  the optimised build folder (`make release`)
# -c  pins both servers to these processors (taskset's list, e.g. 4,5; default: not pinned)
# -e  zelkhub's event_loops (default: the shipped value, one loop per core)
# -w  nginx's worker_processes (default: auto, one per processor)
set -euo pipefail

players=200
seconds=30
size="1280x720"
bitrate="2500k"
segment_seconds=2
slices=5
poll_ms=1000
build="build/release"
server_cpus=""
loops=""
nginx_workers="auto"
while getopts "n:t:s:b:d:l:p:B:c:e:w:" option; do
    case "$option" in
        n) players="$OPTARG" ;;
        t) seconds="$OPTARG" ;;
        s) size="$OPTARG" ;;
        b) bitrate="$OPTARG" ;;
        d) segment_seconds="$OPTARG" ;;
        l) slices="$OPTARG" ;;
        p) poll_ms="$OPTARG" ;;
        B) build="$OPTARG" ;;
        c) server_cpus="$OPTARG" ;;
        e) loops="$OPTARG" ;;
        w) nginx_workers="$OPTARG" ;;
        *) sed -n '2,21p' "$0"; exit 2 ;;
    esac
done
source_tree=$(cd "$(dirname "$0")/.." && pwd)
load="$build/bench/bench_hls_load"
for needed in "$build/zelkhub/zelkhub" "$load"; do
    [[ -x "$needed" ]] || { echo "missing $needed (make release)" >&2; exit 2; }
done
# shellcheck source=bench/server_load.sh
source "$source_tree/bench/server_load.sh"
# shellcheck source=bench/local_servers.sh
source "$source_tree/bench/local_servers.sh"

warmup=8
work=$(mktemp -d)
# nginx workers run as an unprivileged user: they must be able to read zelkhub's data folder.
chmod 755 "$work"
children=()
cleanup() {
    for ((i = ${#children[@]} - 1; i >= 0; i--)); do kill "${children[i]}" 2> /dev/null || true; done
    wait 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "encoding the test stream ($size, $bitrate + 128k AAC)..."
encode_test_stream "$work/source.flv" "$size" "$bitrate" 128k 20

# zelkhub in a program folder of its own, one channel with HLS output.
rtmp_port=$(free_port_pair)
http_port=$(free_port)
startup="<port>$rtmp_port</port><rtsp_port>$(free_port)</rtsp_port><http_port>$http_port</http_port>"
startup+="<p2p_port>$(free_port)</p2p_port><hls duration=\"$segment_seconds\" slicenum=\"$slices\" />"
[[ -n "$loops" ]] && startup+="<event_loops>$loops</event_loops>"
lay_out_zelkhub "$work/zelkhub" "$build/zelkhub/zelkhub" "$startup" \
    '<lives><live id="1" appname="live" livename="stream" enableHLS="true" /></lives>'
start_zelkhub "$work/zelkhub"
children+=("$zelkhub_pid")
wait_for_port "$rtmp_port"

ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i "$work/source.flv" -c copy -f flv \
    "rtmp://127.0.0.1:$rtmp_port/live/stream" > "$work/publisher.log" 2>&1 &
children+=($!)

# nginx serves the files zelkhub writes (data/<app>/<stream>/) at the same /hls/ paths.
nginx_port=$(free_port)
start_static_nginx "$work/nginx" "$nginx_port" "location /hls/ { alias $work/zelkhub/data/; }"
children+=("$nginx_pid")

playlist_path="/hls/live/stream/stream.m3u8"
echo "waiting for the playlist to fill..."
for _ in $(seq 1 $(((segment_seconds * slices + 20) * 2))); do
    segments=$(curl -s "http://127.0.0.1:$nginx_port$playlist_path" | grep -c '^/hls/' || true)
    ((segments >= slices)) && break
    sleep 0.5
done
((segments >= 2)) || { echo "zelkhub wrote no playlist; its output:" >&2; cat "$work/zelkhub/output.txt" >&2; exit 1; }
wait_for_url "http://127.0.0.1:$http_port$playlist_path"

# zelkhub with the publisher and no players.
pid_list=("$zelkhub_pid")
measure_window 10
idle=$(awk -v t="$measured_ticks" -v hz="$(getconf CLK_TCK)" -v ns="$measured_ns" \
       'BEGIN { printf "%.1f%% of one core", 100 * t / hz / (ns / 1e9) }')

# One server under the players: its report line and the players' line.
run_players() {
    local port=$1 load_pid
    "$load" --url "http://127.0.0.1:$port$playlist_path" --clients "$players" --seconds $((warmup + seconds + 1)) \
        --poll-ms "$poll_ms" > "$work/players.txt" &
    load_pid=$!
    sleep "$warmup"
    measure_window "$seconds"
    wait "$load_pid"
    awk -v ticks="$measured_ticks" -v hz="$(getconf CLK_TCK)" -v ns="$measured_ns" -v players="$players" \
        -v peak="$peak_kb" 'BEGIN { printf "%.4f %.1f", ticks / hz / (players * ns / 1e9 / 60), peak / 1024 }'
    echo " $(cat "$work/players.txt")"
}

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<< "$2"; }

echo "$players players, ${segment_seconds} s segments, $slices in the playlist, poll every $poll_ms ms;" \
     "${seconds} s measured per server after ${warmup} s; zelkhub with the publisher alone: $idle;" \
     "servers on processors ${server_cpus:-any}, zelkhub event_loops ${loops:-default}, nginx workers $nginx_workers"
printf "%-8s %12s %10s %8s %9s %8s %6s %6s %7s %13s\n" server "cpu/pl-min" "peak MB" fed segments playlists \
    missed late errors "max fetch ms"
for server in zelkhub nginx; do
    if [[ $server == zelkhub ]]; then
        pid_list=("$zelkhub_pid")
        line=$(run_players "$http_port")
    else
        measure_processes "$nginx_pid"
        line=$(run_players "$nginx_port")
    fi
    read -r cpu peak _ <<< "$line"
    [[ $server == zelkhub ]] && zelkhub_cpu=$cpu
    printf "%-8s %12s %10s %8s %9s %8s %6s %6s %7s %13s\n" "$server" "$cpu" "$peak" "$(field fed "$line")" \
        "$(field segments "$line")" "$(field playlists "$line")" "$(field missed "$line")" "$(field late "$line")" \
        "$(field errors "$line")" "$(field max_fetch_ms "$line")"
    sleep 2
done
awk -v a="$zelkhub_cpu" -v b="$cpu" 'BEGIN { if (b > 0) printf "zelkhub / nginx CPU per player: %.2f\n", a / b }'
