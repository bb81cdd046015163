#!/bin/bash
# Load test of an RTMP server: one ffmpeg publisher and N ffmpeg players of the same live stream.
# Prints the server's CPU seconds per player-minute, per GB (10^9 bytes) the players received (the bytes
# the players' connections acknowledged, ss's tcp_info: a server that falls behind sends less, and its CPU
# per player flatters it) and its peak memory (resident set) while the players were connected.
#
#   bench/rtmp_players.sh -u rtmp://127.0.0.1:1935/live/stream -p <server pid>[,<pid>...] [-q <play url>]
#                         [-n 50] [-t 30] [-s 1280x720] [-b 2500k]
#
# -u  the stream's URL (published, and played unless -q names another)
# -q  the URL the players play, such as the server's HTTP-FLV http://127.0.0.1:8080/flv/live/stream
# -p  the server's process ids, comma-separated (all workers of a multi-process server), whose CPU time
#     and resident memory are measured
# -n  players (default 50)
# -t  seconds of measurement once every player has started (default 30)
# -s  picture size, -b video bit rate of the published stream (default 1280x720 at 2500k)
#
# The test stream (H.264 at 30 frames per second with a key frame every 2 s, AAC) is encoded once
# beforehand and published with -re -c copy in a loop, so the publisher costs little CPU of its own.
set -euo pipefail

url=""
play_url=""
pids=""
players=50
seconds=30
size="1280x720"
bitrate="2500k"
while getopts "u:q:p:n:t:s:b:" option; do
    case "$option" in
        u) url="$OPTARG" ;;
        q) play_url="$OPTARG" ;;
        p) pids="$OPTARG" ;;
        n) players="$OPTARG" ;;
        t) seconds="$OPTARG" ;;
        s) size="$OPTARG" ;;
        b) bitrate="$OPTARG" ;;
        *) sed -n '2,18p' "$0"; exit 2 ;;
    esac
done
if [[ -z "$url" || -z "$pids" ]]; then
    sed -n '2,18p' "$0"
    exit 2
fi
play_url="${play_url:-$url}"
# shellcheck source=bench/server_load.sh
source "$(dirname "$0")/server_load.sh"
# shellcheck source=bench/local_servers.sh
source "$(dirname "$0")/local_servers.sh"
IFS=',' read -r -a pid_list <<< "$pids"
for pid in "${pid_list[@]}"; do
    [[ -r "/proc/$pid/stat" ]] || { echo "no process $pid" >&2; exit 2; }
done

work=$(mktemp -d)
children=()
cleanup() {
    # Players first, and for good: a player whose server stops sending after the publisher has gone
    # waits in a read that SIGTERM does not end, and the wait below would never return.
    for ((i = ${#children[@]} - 1; i >= 0; i--)); do kill -9 "${children[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "encoding the test stream ($size, $bitrate)..."
encode_test_stream "$work/source.flv" "$size" "$bitrate" 128k 20

ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i "$work/source.flv" -c copy -f flv "$url" \
    > "$work/publisher.log" 2>&1 &
children+=($!)
sleep 3

echo "starting $players players..."
for ((i = 0; i < players; i++)); do
    ffmpeg -hide_banner -loglevel error -nostdin -i "$play_url" -c copy -f null - > "$work/player$i.log" 2>&1 &
    children+=($!)
done
sleep 5

# The port the players play from, whose connections' delivered bytes are counted.
delivery_port=$(sed -n 's|^[a-z]*://[^/]*:\([0-9]*\)/.*|\1|p' <<< "$play_url")
measure_window "$seconds"

running=0
for child in "${children[@]:1}"; do
    kill -0 "$child" 2>/dev/null && running=$((running + 1))
done

report "$players" "$running"
