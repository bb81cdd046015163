#!/bin/bash
# Instructions that zelkhub runs per published message and player of a live fan-out, counted by
# valgrind's callgrind: a count of the program's own instructions (its system calls' kernel work not
# included) that does not move with the machine's load, where CPU seconds move by ±12 % between rounds
# on a shared machine. Compares builds: each build's zelkhub runs alone under callgrind, with one light
# publisher (bench_rtmp_load, --publishers encoder) and N light players of its stream, and is counted
# over a window after the players have played for a while. With -v, on-demand play instead: N light
# players of one file, counted per byte delivered.
#
#   bench/rtmp_instructions.sh [-n 100] [-t 20] [-e 2] [-b 400k] [-c] [-v flv|mp4] [-k KEEP_FOLDER] BUILD_FOLDER...
#
# -n  players       -t  seconds counted (after the players' first 10 s)
# -e  zelkhub's event_loops (the players are spread over them)
# -b  total bit rate of the test stream (640x360 video + 64k AAC)
# -c  simulate the caches too (--cache-sim=yes, the machine's cache sizes): first-level data misses
#     (reads and writes) and last-level misses per message and player, which a bigger or scattered
#     working set costs in cycles where it adds no instruction
# -v  on-demand play of a 120-s file of that kind (the test stream's encoding; MP4 with its index first)
#     from its start: no publisher, and the figures are per kB (1,000 bytes) the players received and
#     per player-second in place of per message
# -k  keep each build's callgrind output (callgrind.<n>.out, n the build's place in the list) in this
#     folder, for callgrind_annotate
#
# Prints per build: instructions in the window, messages published in it (the publisher's message rate,
# measured by bench_rtmp_load, times the window), instructions per message, and per message and player.
# With -n 0 (live) the figure per message and player is the one per message: the publisher's ingest.
# bench_rtmp_load of the first build is the load for every build. Under callgrind the server runs many
# times slower: keep N small enough that the players stay fed (the "fed" figure, of the load's line).
set -euo pipefail

players=100
seconds=20
loops=2
bitrate=400k
keep=""
cache_sim=no
vod=""
while getopts "n:t:e:b:cv:k:" option; do
    case "$option" in
        n) players="$OPTARG" ;;
        t) seconds="$OPTARG" ;;
        e) loops="$OPTARG" ;;
        b) bitrate="$OPTARG" ;;
        c) cache_sim=yes ;;
        v) vod="$OPTARG" ;;
        k) keep="$OPTARG" ;;
        *) sed -n '2,29p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
(($# > 0)) || { sed -n '2,29p' "$0"; exit 2; }
[[ -z "$vod" || "$vod" == flv || "$vod" == mp4 ]] || { echo "-v: flv or mp4" >&2; exit 2; }
command -v valgrind > /dev/null || { echo "valgrind is missing (apt-get install valgrind)" >&2; exit 2; }
load="$1/bench/bench_rtmp_load"
[[ -x "$load" ]] || { echo "missing $load (make release)" >&2; exit 2; }
[[ -z "$keep" ]] || mkdir -p "$keep"

# shellcheck source=bench/local_servers.sh
source "$(dirname "$0")/local_servers.sh"
work=$(mktemp -d)
server_pid=""
load_pid=""
cleanup() {
    [[ -z "$load_pid" ]] || kill "$load_pid" 2>/dev/null || true
    [[ -z "$server_pid" ]] || kill "$server_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "encoding the test stream (640x360, $bitrate in all)..."
if [[ -z "$vod" ]]; then
    encode_test_stream "$work/source.flv" 640x360 "$(( ${bitrate%k} - 64 ))k" 64k 20
else
    mkdir -p "$work/media"
    encode_test_stream "$work/media/clip.flv" 640x360 "$(( ${bitrate%k} - 64 ))k" 64k 120
    [[ "$vod" == flv ]] || ffmpeg -hide_banner -loglevel error -nostdin -i "$work/media/clip.flv" -c copy \
        -movflags +faststart "$work/media/clip.mp4"
fi

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<< "$2"; }

if [[ -z "$vod" ]]; then
    printf "%-40s %8s %14s %9s %12s %14s %5s %12s %12s\n" build players instructions messages "instr/msg" "instr/msg/pl" \
        fed "D1miss/m/pl" "LLmiss/m/pl"
else
    printf "%-40s %8s %14s %9s %12s %14s %5s %12s %12s\n" build players instructions kB "instr/kB" "instr/pl-s" \
        fed "D1miss/kB" "LLmiss/kB"
fi
# The server's connections once every client came: the players, and the live stream's publisher.
connections=$players
[[ -n "$vod" ]] || connections=$((players + 1))
place=0
for build in "$@"; do
    place=$((place + 1))
    program="$build/zelkhub/zelkhub"
    [[ -x "$program" ]] || { echo "missing $program" >&2; exit 2; }
    folder="$work/zelkhub$place"
    port=$(free_port_pair)
    lay_out_zelkhub "$folder" "$program" \
        "<port>$port</port><rtsp_port>$(free_port)</rtsp_port><http_port>$(free_port)</http_port><p2p_port>$(free_port)</p2p_port><event_loops>$loops</event_loops>" \
        '<lives><live id="1" appname="live" livename="stream" /></lives>' \
        "${vod:+<vods><vod id=\"2\" appname=\"vod\" datapath=\"$work/media\" createDate=\"2026-01-01 00:00:00\" /></vods>}"
    out="$folder/callgrind.out"
    (cd "$folder" && exec valgrind --tool=callgrind --callgrind-out-file="$out" --instr-atstart=no --cache-sim="$cache_sim" \
        ./zelkhub > output.txt 2>&1) &
    server_pid=$!
    wait_for_port "$port" 120  # valgrind starts slowly
    # The load's own window is longer than the one counted, which starts after it: its message rate is
    # the publisher's steady one.
    if [[ -z "$vod" ]]; then
        "$load" --url "rtmp://127.0.0.1:$port/live/stream" --flv "$work/source.flv" --players "$players" \
            --seconds $((seconds + 20)) --warmup 5 --threads 2 > "$folder/load.txt" 2>&1 &
    else
        "$load" --vod --url "rtmp://127.0.0.1:$port/vod/clip.$vod" --players "$players" \
            --seconds $((seconds + 20)) --warmup 5 --threads 2 > "$folder/load.txt" 2>&1 &
    fi
    load_pid=$!
    # Counting starts once the players have played for 10 s (their start takes long under callgrind).
    for _ in $(seq 1 600); do
        [[ $(ss -Htn state established "( sport = :$port )" | wc -l) -ge $connections ]] && break
        sleep 0.2
    done
    sleep 10
    callgrind_control -i on "$server_pid" > /dev/null 2>&1
    start=$(date +%s.%N)
    sleep "$seconds"
    callgrind_control -i off "$server_pid" > /dev/null 2>&1
    end=$(date +%s.%N)
    wait "$load_pid" || true
    load_pid=""
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
    line=$(tail -n 1 "$folder/load.txt")
    [[ "$line" == *messages=* ]] || { echo "$build: the load failed: $line" >&2; continue; }
    # The events named by the file's "events:" line, their totals in the same order on "totals:".
    events=$(sed -n 's/^events: *//p' "$out" | head -n 1)
    totals=$(sed -n 's/^totals: *//p' "$out" | head -n 1)
    [[ -z "$keep" ]] || cp "$out" "$keep/callgrind.$place.out"
    [[ -z "$keep" ]] || cp "$folder/load.txt" "$keep/load.$place.txt"
    awk -v build="$build" -v players="$players" -v events="$events" -v totals="$totals" -v start="$start" -v end="$end" \
        -v messages="$(field messages "$line")" -v bytes="$(field bytes "$line")" -v vod="$vod" \
        -v window="$(field window_s "$line")" -v fed="$(field fed "$line")" '
        BEGIN {
            n = split(events, name, " ")
            split(totals, value, " ")
            for (i = 1; i <= n; i++) total[name[i]] = value[i]
            if (vod == "") {
                counted = messages / window * (end - start)
                per = players > 0 ? counted * players : counted
            } else {
                counted = bytes / 1000 / window * (end - start)
                per = counted
            }
            printf "%-40s %8d %14.0f %9.0f %12.0f %14.1f %5s", build, players, total["Ir"], counted, total["Ir"] / counted,
                   vod == "" ? total["Ir"] / per : total["Ir"] / (players * (end - start)), fed
            if ("D1mr" in total) {
                printf " %12.2f %12.2f", (total["D1mr"] + total["D1mw"]) / per, (total["DLmr"] + total["DLmw"]) / per
            }
            printf "\n"
        }'
done
