#!/usr/bin/env bash
# What clients that pipeline requests and never read the answers make zelkhub hold: CONNECTIONS
# connections each write REQUESTS requests (RTSP OPTIONS, or HTTP GETs of a missing file) as fast as the
# server's receive windows take them, and read nothing. Prints zelkhub's resident memory before, at its
# peak over SECONDS and at the end, and how many connections the server closed past their send-queue
# bound.
#
#   make release
#   bench/request_flood.sh [-p rtsp|http] [-n CONNECTIONS] [-r REQUESTS] [-t SECONDS] [-w HEAPTRACK_FILE]
#
# -w runs zelkhub under heaptrack and leaves its profile there (heaptrack_print FILE.zst lists what held
# the memory at its peak).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/local_servers.sh"
source "$here/server_load.sh"

protocol=rtsp connections=200 requests=20000 seconds=30 heaptrack_file=""
while getopts "p:n:r:t:w:" option; do
    case $option in
        p) protocol=$OPTARG ;;
        n) connections=$OPTARG ;;
        r) requests=$OPTARG ;;
        t) seconds=$OPTARG ;;
        w) heaptrack_file=$OPTARG ;;
        *) exit 2 ;;
    esac
done
program="$here/../build/release/zelkhub/zelkhub"
[[ -x "$program" ]] || { echo "build it first: make release" >&2; exit 2; }

folder=$(mktemp -d /tmp/zelk-flood-XXXXXX)
rtmp=$(free_port_pair) rtsp=$(free_port) http=$(free_port) p2p=$(free_port)
lay_out_zelkhub "$folder" "$program" \
    "<port>$rtmp</port><rtsp_port>$rtsp</rtsp_port><http_port>$http</http_port><p2p_port>$p2p</p2p_port>" \
    '<lives><live id="1" appname="live" livename="stream" isPush="true" /></lives>'
if [[ -n "$heaptrack_file" ]]; then
    (cd "$folder" && exec heaptrack -o "$heaptrack_file" ./zelkhub > output.txt 2>&1) &
else
    start_zelkhub "$folder"
fi
launcher=$!
flood_pid="" server_pid=""
cleanup() {
    [[ -z "$flood_pid" ]] || kill "$flood_pid" 2> /dev/null || true
    # zelkhub stops on SIGINT (under heaptrack, which then writes its profile).
    kill -INT "${server_pid:-$launcher}" 2> /dev/null || true
    wait "$launcher" 2> /dev/null || true
    rm -rf "$folder"
}
trap cleanup EXIT
port=$([[ $protocol == rtsp ]] && echo "$rtsp" || echo "$http")
wait_for_port "$port"
# Under heaptrack the launcher is heaptrack's shell; zelkhub is the process that listens.
server_pid=$(ss -ltnpH "sport = :$port" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1)
pid_list=("$server_pid")

before_kb=$(resident_kb)
python3 "$here/request_flood.py" "$protocol" "$port" "$connections" "$requests" "$seconds" > "$folder/flood.txt" &
flood_pid=$!
peak_kb=$before_kb
for ((s = 0; s < seconds; s++)); do
    sleep 1
    now_kb=$(resident_kb)
    ((now_kb > peak_kb)) && peak_kb=$now_kb
done
end_kb=$(resident_kb)
cat "$folder/flood.txt"
closed=$(grep -c "because that buffer size is too big" "$folder/logs/rtmpServer.log" || true)
echo "$protocol: $connections connections x $requests requests, never read, for $seconds s"
echo "zelkhub resident memory: $((before_kb / 1024)) MB before, $((peak_kb / 1024)) MB at the peak, $((end_kb / 1024)) MB at the end"
echo "connections closed past their send-queue bound: $closed"
