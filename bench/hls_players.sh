#!/bin/bash
# HLS load: N light HLS players (bench_hls_load: each polls the playlist and fetches every new segment)
# of one live stream, in the same run against:
#   zelkhub     its /hls/ of the stream an ffmpeg publisher sends it: ingest, muxing and serving;
#   nginx-rtmp  Debian's nginx with its RTMP module doing the same job: the same test stream published
#               to it by an ffmpeg of its own, `hls on` with fragments and playlist of the same lengths,
#               the playlist and fragments served over HTTP by the same nginx;
#   nginx       Debian's nginx serving zelkhub's data folder as static files (serving alone: the files
#               are zelkhub's work).
# For each server it prints the CPU seconds per player-minute, the peak resident memory and the players'
# counts (fed: every segment fetched, none later than a target duration after it was listed); for zelkhub
# and nginx-rtmp also their CPU with the publisher and no players (ingest and muxing alone), and the
# ratios of zelkhub's CPU per player to each nginx's: the one to nginx-rtmp compares the same job.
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
# -w  both nginx's worker_processes (default: auto, one per processor)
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
for needed in "$build/zelkhub/zelkhub" "$load" /usr/lib/nginx/modules/ngx_rtmp_module.so; do
    [[ -x "$needed" || -f "$needed" ]] || { echo "missing $needed (make release, make deps)" >&2; exit 2; }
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

# nginx with the RTMP module: its own publisher, its HLS fragments into hls/ (stream.m3u8 and
# stream-N.ts), served by its own HTTP server block.
rtmp_nginx_rtmp_port=$(free_port)
rtmp_nginx_port=$(free_port)
mkdir -p "$work/nginx-rtmp/hls"
chmod 777 "$work/nginx-rtmp/hls"  # written by the unprivileged workers
nginx_top_level="load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;"
nginx_blocks="rtmp { server { listen 127.0.0.1:$rtmp_nginx_rtmp_port; application live { live on; hls on;
    hls_path $work/nginx-rtmp/hls; hls_fragment ${segment_seconds}s;
    hls_playlist_length $((segment_seconds * slices))s; } } }"
start_static_nginx "$work/nginx-rtmp" "$rtmp_nginx_port" \
    "location /hls/ { alias $work/nginx-rtmp/hls/; types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; } }"
unset nginx_top_level nginx_blocks
rtmp_nginx_pid=$nginx_pid
children+=("$rtmp_nginx_pid")
wait_for_port "$rtmp_nginx_rtmp_port"
ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i "$work/source.flv" -c copy -f flv \
    "rtmp://127.0.0.1:$rtmp_nginx_rtmp_port/live/stream" > "$work/rtmp-publisher.log" 2>&1 &
children+=($!)

# The segments a playlist URL lists once it has filled (up to its length and 20 s more), or 0.
listed_segments() {
    local url=$1 count=0
    for _ in $(seq 1 $(((segment_seconds * slices + 20) * 2))); do
        count=$(curl -s "$url" | grep -c '\.ts$' || true)
        ((count >= slices)) && break
        sleep 0.5
    done
    echo "$count"
}

playlist_path="/hls/live/stream/stream.m3u8"
rtmp_playlist_path="/hls/stream.m3u8"
echo "waiting for the playlists to fill..."
(($(listed_segments "http://127.0.0.1:$nginx_port$playlist_path") >= 2)) ||
    { echo "zelkhub wrote no playlist; its output:" >&2; cat "$work/zelkhub/output.txt" >&2; exit 1; }
wait_for_url "http://127.0.0.1:$http_port$playlist_path"
(($(listed_segments "http://127.0.0.1:$rtmp_nginx_port$rtmp_playlist_path") >= 2)) ||
    { echo "nginx-rtmp wrote no playlist; its log:" >&2; cat "$work/nginx-rtmp/logs/error.log" >&2; exit 1; }

# A server with its publisher and no players, as a share of one core.
idle_share() {
    measure_window 10
    awk -v t="$measured_ticks" -v hz="$(getconf CLK_TCK)" -v ns="$measured_ns" \
        'BEGIN { printf "%.1f%% of one core", 100 * t / hz / (ns / 1e9) }'
}
pid_list=("$zelkhub_pid")
idle=$(idle_share)
measure_processes "$rtmp_nginx_pid"
rtmp_idle=$(idle_share)

# One server under the players of its playlist: its report line and the players' line.
run_players() {
    local port=$1 path=$2 load_pid
    "$load" --url "http://127.0.0.1:$port$path" --clients "$players" --seconds $((warmup + seconds + 1)) \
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
     "${seconds} s measured per server after ${warmup} s; with the publisher alone zelkhub: $idle," \
     "nginx-rtmp: $rtmp_idle;" \
     "servers on processors ${server_cpus:-any}, zelkhub event_loops ${loops:-default}, nginx workers $nginx_workers"
printf "%-10s %12s %10s %8s %9s %8s %6s %6s %7s %13s\n" server "cpu/pl-min" "peak MB" fed segments playlists \
    missed late errors "max fetch ms"
declare -A cpu_of=()
for server in zelkhub nginx-rtmp nginx; do
    case $server in
        zelkhub) pid_list=("$zelkhub_pid"); line=$(run_players "$http_port" "$playlist_path") ;;
        nginx-rtmp) measure_processes "$rtmp_nginx_pid"; line=$(run_players "$rtmp_nginx_port" "$rtmp_playlist_path") ;;
        nginx) measure_processes "$nginx_pid"; line=$(run_players "$nginx_port" "$playlist_path") ;;
    esac
    read -r cpu peak _ <<< "$line"
    cpu_of[$server]=$cpu
    printf "%-10s %12s %10s %8s %9s %8s %6s %6s %7s %13s\n" "$server" "$cpu" "$peak" "$(field fed "$line")" \
        "$(field segments "$line")" "$(field playlists "$line")" "$(field missed "$line")" "$(field late "$line")" \
        "$(field errors "$line")" "$(field max_fetch_ms "$line")"
    sleep 2
done
awk -v a="${cpu_of[zelkhub]}" -v b="${cpu_of[nginx-rtmp]}" -v c="${cpu_of[nginx]}" 'BEGIN {
    if (b > 0) printf "zelkhub / nginx-rtmp CPU per player (the same job: ingest, muxing, serving): %.2f\n", a / b
    if (c > 0) printf "zelkhub / nginx serving zelkhub'"'"'s files as static files: %.2f\n", a / c
}'
