#!/bin/sh
# Starts zelkhub in a program folder that make-run-folder.sh laid out, waits until its services are
# open, prints where they are (the ports from the server's own log, the example channel and VOD
# application from its conf/), then stays with the server until it ends. Ctrl-C ends both.
set -u
folder="$1"

# Nothing is moved or started while a zelkhub runs there or a port of its settings is taken.
"$(dirname "$0")/check-run-folder.py" "$folder" || exit 1
cd "$folder" || exit 1
folder=$(pwd)
log="$folder/logs/rtmpServer.log"
# Lines of an earlier run must not be taken for this one's.
[ -f logs/rtmpServer.log ] && mv -f logs/rtmpServer.log logs/rtmpServer.log.previous
./zelkhub &
server=$!
trap 'kill "$server" 2>/dev/null' INT TERM

# The port of a service, from the log line "main: start up <name> service at <port>".
port_of() {
    sed -n "s/.*main: start up $1 service at \([0-9]*\).*/\1/p" "$log" 2>/dev/null | tail -n 1
}

waited=0
while [ -z "$(port_of http)" ]; do
    if ! kill -0 "$server" 2>/dev/null; then
        wait "$server"
        status=$?
        echo "zelkhub ended with status $status during its start; see $log" >&2
        exit "$status"
    fi
    sleep 0.2
    waited=$((waited + 1))
    if [ "$waited" -eq 300 ]; then
        echo "zelkhub has not opened its HTTP port after 60 s; see $log" >&2
        break
    fi
done

# The elements of one kind in a settings file, one a line (an element may span lines there).
elements() {
    tr '\n' ' ' <"$2" 2>/dev/null | sed "s/<$1 /\\n<$1 /g" | sed -n "s/^\(<$1 [^>]*>\).*/\1/p"
}
# An attribute's value in an element's line.
attribute() {
    sed -n "s/.* $1=\"\([^\"]*\)\".*/\1/p"
}
# The first live channel (the first with HLS for HLS) and the first VOD application of the settings.
first_live=$(elements live conf/liveinfo.xml | head -n 1)
first_hls=$(elements live conf/liveinfo.xml | grep 'enableHLS="true"' | head -n 1)
channel="$(echo "$first_live" | attribute appname)/$(echo "$first_live" | attribute livename)"
hls_channel="$(echo "$first_hls" | attribute appname)/$(echo "$first_hls" | attribute livename)"
vod=$(elements vod conf/vodinfo.xml | head -n 1 | attribute appname)
rtmp=$(port_of rtmp)
http=$(port_of http)

echo "zelkhub runs in $folder (log: $log; Ctrl-C ends it)"
echo "  RTMP     port $rtmp   publish and play rtmp://127.0.0.1:$rtmp/$channel"
echo "  RTSP     port $(port_of rtsp)   play rtsp://127.0.0.1:$(port_of rtsp)/$channel"
echo "  HTTP-FLV port $http   play http://localhost:$http/flv/$channel"
if [ -n "$first_hls" ]; then
    echo "  HLS      port $http   play http://localhost:$http/hls/$hls_channel/stream.m3u8"
fi
if [ -n "$vod" ]; then
    echo "  VOD      port $http   play http://localhost:$http/$vod/clip.mp4 and rtmp://127.0.0.1:$rtmp/$vod/clip.mp4 (files of $folder/data/$vod/)"
fi
echo "  admin    port $(port_of admin)   commands: docs/admin-commands.md"
echo "  UDP rendezvous port $(port_of P2P)"

wait "$server"
