#!/bin/bash
# Soak of zelkhub under churning clients: for the given minutes, a few loops of clients connect, play
# about 3 s and leave, each loop taking the next delivery path in turn (RTMP, RTSP over TCP and UDP,
# HTTP-FLV, HLS and HTTP-TS of a live channel; a file by HTTP byte range, RTMP and RTSP), with now and
# then a client that connects and closes at once. zelkhub's threads and resident memory (VmRSS) are
# sampled every 10 s; from the second minute to the last, the threads must stay within ±5 of the first
# sample of that window and the memory's spread ((max - min) / min) within 10 %.
#
#   bench/soak.sh [minutes] [build-dir]        (default 20 minutes, build/release)
#
# It builds nothing: run `make release` first, or
# `cmake --build build/release --target zelkhub zelkrelay zelkarchive zelkfetch`.
# Prints a line a minute and at the end the clients started and failed (a non-zero exit, except curl's
# time-out 28 for the endless HTTP bodies; an HTTP client that received nothing fails too), the
# threads and memory of the window and PASS or FAIL; exits 0 on PASS, 1 on FAIL. The temporary folder
# it names stays: samples.csv (seconds, threads, VmRSS kB), each loop's clients and the failures' output.
# Needs ffmpeg and curl.
set -euo pipefail

minutes=${1:-20}
build=${2:-build/release}
source_tree=$(cd "$(dirname "$0")/.." && pwd)
[[ "$minutes" =~ ^[1-9][0-9]*$ ]] || { sed -n '2,17p' "$0"; exit 2; }
[[ -x "$build/zelkhub/zelkhub" ]] || { echo "missing $build/zelkhub/zelkhub (make release)" >&2; exit 2; }
# shellcheck source=bench/server_load.sh
source "$source_tree/bench/server_load.sh"
# shellcheck source=bench/local_servers.sh
source "$source_tree/bench/local_servers.sh"

loops=4
sample_seconds=10
thread_margin=5
rss_spread_percent=10

work=$(mktemp -d)
children=()
loop_pids=()
cleanup() {
    # The client loops first, each with its running client (a process group of its own), then the
    # publisher and the server.
    for pid in "${loop_pids[@]}"; do kill -- "-$pid" 2> /dev/null || true; done
    for ((i = ${#children[@]} - 1; i >= 0; i--)); do kill "${children[i]}" 2> /dev/null || true; done
    wait 2> /dev/null || true
}
trap cleanup EXIT

echo "encoding the test clip..."
mkdir -p "$work/media"
encode_test_stream "$work/media/clip.flv" 640x360 800k 96k 20
ffmpeg -hide_banner -loglevel error -nostdin -i "$work/media/clip.flv" -c copy -movflags +faststart "$work/media/clip.mp4"

# zelkhub with the live channel (HLS of 2 s segments; HTTP-TS needs no setting) and a VOD application
# over the media folder.
rtmp_port=$(free_port_pair)
rtsp_port=$(free_port)
http_port=$(free_port)
startup="<port>$rtmp_port</port><rtsp_port>$rtsp_port</rtsp_port><http_port>$http_port</http_port>"
startup+="<p2p_port>$(free_port)</p2p_port><hls duration=\"2\" slicenum=\"3\" />"
lay_out_zelkhub "$work/zelkhub" "$build/zelkhub/zelkhub" "$startup" \
    '<lives><live id="1" appname="live" livename="stream" enableHLS="true" /></lives>' \
    "<vods><vod id=\"2\" appname=\"vod\" datapath=\"$work/media\" /></vods>"
start_zelkhub "$work/zelkhub"
children+=("$zelkhub_pid")
wait_for_port "$rtmp_port"
wait_for_port "$rtsp_port"
wait_for_port "$http_port"

ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i "$work/media/clip.flv" -c copy -f flv \
    "rtmp://127.0.0.1:$rtmp_port/live/stream" > "$work/publisher.log" 2>&1 &
children+=($!)

echo "waiting for the live channel's HLS playlist..."
for _ in $(seq 1 120); do
    segments=$(grep -c '\.ts' "$work/zelkhub/data/live/stream/stream.m3u8" 2> /dev/null || true)
    ((segments >= 2)) && break
    sleep 0.5
done
((segments >= 2)) || { echo "zelkhub wrote no playlist; its output:" >&2; cat "$work/zelkhub/output.txt" >&2; exit 1; }

rtmp="rtmp://127.0.0.1:$rtmp_port"
rtsp="rtsp://127.0.0.1:$rtsp_port"
http="http://127.0.0.1:$http_port"
paths=(rtmp-live rtsp-tcp-live rtsp-udp-live flv-live hls-live ts-live vod-http-range vod-rtmp vod-rtsp abrupt-close)

# A player that reads 3 s of the stream and leaves; one that hangs is ended after 30 s and fails.
play() { timeout -k 5 30 ffmpeg -hide_banner -loglevel error -nostdin "$@" -t 3 -c copy -f null -; }

# An endless HTTP body read for 3 s: curl's time-out is the expected end, and some bytes must have come.
http_stream() {
    local received rc=0
    received=$(curl -sS -f --max-time 3 -o /dev/null -w '%{size_download}' "$1") || rc=$?
    ((rc == 28)) && rc=0
    ((rc != 0 || received > 0)) || { echo "nothing received from $1" >&2; rc=1; }
    return "$rc"
}

# Connects to one of the server's ports and closes at once.
abrupt_close() { (exec 3<> "/dev/tcp/127.0.0.1/$1"); }

# One client of the path.
run_client() {
    case "$1" in
        rtmp-live) play -i "$rtmp/live/stream" ;;
        rtsp-tcp-live) play -rtsp_transport tcp -i "$rtsp/live/stream" ;;
        rtsp-udp-live) play -rtsp_transport udp -i "$rtsp/live/stream" ;;
        flv-live) http_stream "$http/flv/live/stream" ;;
        hls-live) play -i "$http/hls/live/stream/stream.m3u8" ;;
        ts-live) http_stream "$http/ts/live/stream" ;;
        vod-http-range) curl -sS -f --max-time 30 -r 1000-1048575 -o /dev/null "$http/vod/clip.mp4" ;;
        vod-rtmp) play -i "$rtmp/vod/clip.mp4" ;;
        vod-rtsp) play -rtsp_transport tcp -i "$rtsp/vod/clip.mp4" ;;
        abrupt-close) abrupt_close "$2" ;;
    esac
}

# One loop of clients until the deadline: a line "path status" per client in clients-N.txt, the output
# of a failed one appended to failures.txt.
client_loop() {
    local loop=$1 n=0 path rc ports=("$rtmp_port" "$rtsp_port" "$http_port")
    while (($(date +%s) < deadline)); do
        path=${paths[(loop + n) % ${#paths[@]}]}
        rc=0
        run_client "$path" "${ports[n % 3]}" > "$work/client-$loop.out" 2>&1 || rc=$?
        echo "$path $rc" >> "$work/clients-$loop.txt"
        if ((rc != 0)); then
            { echo "== $(date +%T) loop $loop, $path, status $rc"; cat "$work/client-$loop.out"; } >> "$work/failures.txt"
        fi
        n=$((n + 1))
    done
}

clients_started() { cat "$work"/clients-*.txt 2> /dev/null | wc -l; }
clients_failed() { cat "$work"/clients-*.txt 2> /dev/null | awk '$2 != 0' | wc -l; }

start=$(date +%s)
deadline=$((start + minutes * 60))
set -m  # each loop in a process group of its own, so that a stop ends its client too
for ((loop = 0; loop < loops; loop++)); do
    client_loop "$loop" &
    loop_pids+=($!)
done
set +m

echo "soak of $minutes minutes, $loops client loops; folder $work"
pid_list=("$zelkhub_pid")
echo "seconds,threads,rss_kb" > "$work/samples.csv"
server_died=0
for ((elapsed = 0; elapsed <= minutes * 60; elapsed += sample_seconds)); do
    now=$(date +%s)
    ((start + elapsed > now)) && sleep $((start + elapsed - now))
    if ! kill -0 "$zelkhub_pid" 2> /dev/null; then
        echo "zelkhub ended at $elapsed s; its output:" >&2
        tail -20 "$work/zelkhub/output.txt" >&2
        server_died=1
        break
    fi
    threads=$(thread_count)
    rss=$(resident_kb)
    echo "$elapsed,$threads,$rss" >> "$work/samples.csv"
    if ((elapsed % 60 == 0)); then
        echo "minute $((elapsed / 60)): threads $threads, VmRSS $rss kB, clients $(clients_started) started," \
             "$(clients_failed) failed"
    fi
done
# The loops start no client after the deadline; their last ones end within their time-outs.
for pid in "${loop_pids[@]}"; do wait "$pid" || true; done
loop_pids=()

failed_paths=$(cat "$work"/clients-*.txt 2> /dev/null | awk '$2 != 0 { n[$1]++ } END { for (p in n) printf " %s %d", p, n[p] }')
echo "minutes: $minutes"
echo "clients started: $(clients_started)"
failed_line="clients failed: $(clients_failed)"
[[ -z "$failed_paths" ]] || failed_line+=" (by path:$failed_paths; see $work/failures.txt)"
echo "$failed_line"
# Threads against the first sample of the window, memory by its spread.
verdict=$(awk -F, -v margin="$thread_margin" -v spread_limit="$rss_spread_percent" -v died="$server_died" '
    NR > 1 && $1 >= 60 {
        if (n++ == 0) { first = $2; tmin = tmax = $2; rmin = rmax = $3 }
        if ($2 < tmin) tmin = $2; if ($2 > tmax) tmax = $2
        if ($3 < rmin) rmin = $3; if ($3 > rmax) rmax = $3
    }
    END {
        if (n == 0) { print "no samples from the second minute on"; print "FAIL"; exit }
        spread = 100 * (rmax - rmin) / rmin
        printf "threads from the second minute: min %d, max %d (first %d, allowed +-%d)\n", tmin, tmax, first, margin
        printf "VmRSS from the second minute: min %d kB, max %d kB, spread %.1f%% (allowed %d%%)\n", rmin, rmax, spread, spread_limit
        pass = !died && tmin >= first - margin && tmax <= first + margin && spread <= spread_limit
        print pass ? "PASS" : "FAIL"
    }' "$work/samples.csv")
echo "$verdict"
[[ "$(tail -1 <<< "$verdict")" == PASS ]]
