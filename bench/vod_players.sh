#!/bin/bash
# Load test of on-demand play: players of one file against zelkhub and, in the same run and on the same
# files, nginx with its RTMP module ("play"). For each player count, server and file (FLV, MP4) it
# prints the server's CPU seconds per player-minute and per GB (10^9 bytes) the players received, its
# peak memory (resident set) and memory per player, and its thread count; then the same for RTSP players
# of the MP4 file, zelkhub alone. nginx runs one process, which can take no more than one core: when it
# is at nearly a full core (95 %) or players were not fed, it sends less than they ask for and its CPU per
# player flatters it; a line says so, and the figure per GB is then the fair one.
#
#   bench/vod_players.sh -z build/release/zelkhub/zelkhub [-l build/release/bench/bench_rtmp_load]
#                        [-n "200 2000"] [-f "flv mp4"] [-r 200] [-t 30] [-s 1280x720] [-b 2500k] [-p 19350]
#                        [-a CPUS] [-e LOOPS]
#
# -z  the zelkhub program to measure (build it optimised: make release)
# -l  the light RTMP player program (the bench_rtmp_load target of the optimised build)
# -n  RTMP player counts, run one after the other (default "200 2000")
# -f  the files the RTMP players play, by ending (default "flv mp4")
# -r  RTSP players of the MP4 file, ffmpeg over TCP (default 200; 0 leaves them out)
# -t  seconds of measurement once every player has started (default 30)
# -s  picture size, -b video bit rate of the file (default 1280x720 at 2500k)
# -p  first of the local ports used: zelkhub's RTMP port and the four after it, nginx on p + 10
# -a  run both servers on these cores only (`taskset -c CPUS`, e.g. 2,3), away from the players; to keep
#     the players off them too, run the script itself on other cores (`taskset -c 0,1 bench/vod_players.sh`)
# -e  zelkhub's event_loops (default: the shipped value, one loop per core)
#
# The file (H.264 at 30 frames per second with a key frame every 2 s, AAC, 90 s) is encoded once and
# put into an FLV and an MP4 (moov first) file. Both servers send at playback speed, so each player
# plays the file through the measurement. The RTMP players are bench_rtmp_load's, thousands in one
# process (handshake, connect, createStream, play from 0, acknowledgements), started at about 500 a
# second and measured after a 5 s warm-up; the RTSP players are ffmpeg processes started over a few
# seconds. Needs ffmpeg, nginx and libnginx-mod-rtmp (scripts/install-deps.sh).
set -euo pipefail

zelkhub=""
loader=""
counts="200 2000"
endings="flv mp4"
rtsp_players=200
seconds=30
size="1280x720"
bitrate="2500k"
port=19350
cores=""
loops=""
while getopts "z:l:n:f:r:t:s:b:p:a:e:" option; do
    case "$option" in
        z) zelkhub="$OPTARG" ;;
        l) loader="$OPTARG" ;;
        n) counts="$OPTARG" ;;
        f) endings="$OPTARG" ;;
        r) rtsp_players="$OPTARG" ;;
        t) seconds="$OPTARG" ;;
        s) size="$OPTARG" ;;
        b) bitrate="$OPTARG" ;;
        p) port="$OPTARG" ;;
        a) cores="$OPTARG" ;;
        e) loops="$OPTARG" ;;
        *) sed -n '2,28p' "$0"; exit 2 ;;
    esac
done
[[ -n "$loader" ]] || loader="$(dirname "$zelkhub")/../bench/bench_rtmp_load"
if [[ -z "$zelkhub" || ! -x "$zelkhub" || ! -x "$loader" ]]; then
    sed -n '2,28p' "$0"
    exit 2
fi
nginx_port=$((port + 10))
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"  # thousands of connections in each server
# shellcheck source=bench/server_load.sh
source "$(dirname "$0")/server_load.sh"
# shellcheck source=bench/local_servers.sh
source "$(dirname "$0")/local_servers.sh"

work=$(mktemp -d)
servers=()
players_pids=()
stop_players() {
    for child in "${players_pids[@]}"; do kill "$child" 2>/dev/null || true; done
    for child in "${players_pids[@]}"; do wait "$child" 2>/dev/null || true; done
    players_pids=()
}
cleanup() {
    stop_players
    for server in "${servers[@]}"; do kill "$server" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "encoding the file ($size, $bitrate)..."
mkdir -p "$work/media"
encode_test_stream "$work/media/clip.flv" "$size" "$bitrate" 128k 90
ffmpeg -hide_banner -loglevel error -nostdin -i "$work/media/clip.flv" -c copy -movflags +faststart "$work/media/clip.mp4"

# zelkhub in a program folder of its own, with one VOD application "vod" over the media folder.
mkdir -p "$work/zelkhub/conf" "$work/zelkhub/logs"
cp "$zelkhub" "$work/zelkhub/zelkhub"
cp "$(dirname "$0")/../conf/log4j.properties" "$work/zelkhub/conf/"
cat > "$work/zelkhub/conf/startup.xml" <<EOF
<startup><port>$port</port><rtsp_port>$((port + 2))</rtsp_port><http_port>$((port + 3))</http_port>
<p2p_port>$((port + 4))</p2p_port>${loops:+<event_loops>$loops</event_loops>}</startup>
EOF
echo "<lives />" > "$work/zelkhub/conf/liveinfo.xml"
cat > "$work/zelkhub/conf/vodinfo.xml" <<EOF
<vods><vod id="2" appname="vod" datapath="$work/media" createDate="2026-01-01 00:00:00" /></vods>
EOF

# nginx with the RTMP module, one process, serving the same folder.
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 16384;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
rtmp { server { listen 127.0.0.1:$nginx_port; application vod { play $work/media; } } }
EOF


field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<< "$2"; }

# The figures of a bench_rtmp_load line side by side, and whether the server could not keep up.
summarize() {
    local name=$1 line=$2
    awk -v cpu="$(field cpu_s "$line")" -v window="$(field window_s "$line")" -v per_player="$(field cpu_per_player_minute "$line")" \
        -v per_gb="$(field cpu_per_gb "$line")" -v bytes="$(field bytes "$line")" -v fed="$(field fed "$line")" \
        -v players="$(field players "$line")" -v name="$name" 'BEGIN {
        core = window > 0 ? 100 * cpu / window : 0
        printf "CPU per player-minute %s s, per GB delivered %s s (%.2f GB), %.0f %% of a core, %s of %s players fed\n",
               per_player, per_gb, bytes / 1e9, core, fed, players
        if (name ~ /^nginx/ && (core >= 95 || fed < players))
            print "nginx saturated: its one process at a full core or its players behind; compare per GB"
    }'
}

# RTMP players of one URL, measured on one server process: bench_rtmp_load's key=value line.
run_rtmp_players() {
    local name=$1 url=$2 pid=$3 count=$4 line
    line=$("$loader" --vod --url "$url" --players "$count" --seconds "$seconds" --warmup 5 --threads 4 --pids "$pid")
    echo "== $name, $count players: $url"
    echo "$line"
    summarize "$name" "$line"
    sleep 3  # the players' connections close before the next run
}

# ffmpeg RTSP players (TCP) of one URL, measured on one server process.
run_rtsp_players() {
    local url=$1 pid=$2 count=$3 i running threads
    pid_list=("$pid")
    for ((i = 0; i < count; i++)); do
        ffmpeg -hide_banner -loglevel error -nostdin -rtsp_transport tcp -i "$url" -c copy -f null - \
            > "$work/player$i.log" 2>&1 &
        players_pids+=($!)
        # Started over about five seconds, as players arrive.
        ((i % 40 == 39)) && sleep 1
    done
    sleep 5
    delivery_port=${url#rtsp://127.0.0.1:}
    delivery_port=${delivery_port%%/*}
    measure_window "$seconds"
    unset delivery_port
    threads=$(thread_count)
    running=0
    for child in "${players_pids[@]}"; do
        kill -0 "$child" 2>/dev/null && running=$((running + 1))
    done
    echo "== zelkhub, RTSP over TCP, $count players: $url"
    report "$count" "$running"
    echo "server threads at the end of the window: $threads"
    stop_players
    sleep 2
}

# The command prefix that keeps a server on the cores of -a.
pinned=()
[[ -n "$cores" ]] && pinned=(taskset -c "$cores")

(cd "$work/zelkhub" && exec "${pinned[@]}" ./zelkhub > "$work/zelkhub/output.txt" 2>&1) &
servers+=($!)
zelkhub_pid=$!
"${pinned[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" > "$work/nginx/output.txt" 2>&1 &
servers+=($!)
nginx_pid=$!
wait_for_port "$port"
wait_for_port "$nginx_port"

pid_list=("$zelkhub_pid")
echo "zelkhub threads before any player: $(thread_count)"
for count in $counts; do
    for ending in $endings; do
        run_rtmp_players "zelkhub, $ending" "rtmp://127.0.0.1:$port/vod/clip.$ending" "$zelkhub_pid" "$count"
        run_rtmp_players "nginx-rtmp, $ending" "rtmp://127.0.0.1:$nginx_port/vod/clip.$ending" "$nginx_pid" "$count"
    done
done
if ((rtsp_players > 0)); then
    run_rtsp_players "rtsp://127.0.0.1:$((port + 2))/vod/clip.mp4" "$zelkhub_pid" "$rtsp_players"
fi
