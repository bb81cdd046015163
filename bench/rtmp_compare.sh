#!/bin/bash
# Runs the same RTMP load (bench_rtmp_load: one publisher, N light players in one process) against
# zelkhub and then against Debian's nginx with libnginx-mod-rtmp, each started from a temporary folder
# on free loopback ports, and prints both results and the ratio zelkhub / nginx. nginx runs one worker
# process, as its RTMP module's live streams need (with several, rtmp_auto_push relays the stream
# between them; in Debian's build here the relayed pushes never arrived and players starved). Pairs are repeated
# (-r) because the machine is shared: compare within a pair, and look at the spread between pairs.
#
#   bench/rtmp_compare.sh [-n 2000] [-t 30] [-r 2] [-b 600k] [-s 640x360] [-m MERGE_MS] [-B BUILD] [-o SERVER]
#                         [-c CHANNELS] [-e LOOPS] [-p encoder|bulk|ffmpeg] [-a CPUS]
#                         [-T THREADS]
#
# -n  players (in all)    -t  seconds measured (after all play and a 5 s warm-up)
# -c  channels, each with a publisher of its own (live/stream1 ... live/streamC); the players are spread
#     over them and may be 0. The ratio is then of the CPU per stream-minute (ingest), else per
#     player-minute (fan-out).
# -r  pairs of runs       -b  total bit rate of the test stream (video + 64k AAC), -s its picture size
# -m  zelkhub's write_merge_ms (default: the shipped conf/startup.xml value)
# -e  zelkhub's event_loops (default: the shipped value, one loop per core)
# -p  the publishers: "encoder" (default) light ones that send as real encoders do (128-byte chunks, each
#     chunk's header and body in a send of its own), "bulk" light ones in 4096-byte chunks with one send
#     for all that is due, or "ffmpeg": one `ffmpeg -re -stream_loop -1 -i source.flv -c copy -f flv`
#     per channel (no latency figures then: their frames carry no stamps)
# -a  run each server on these cores only (`taskset -c CPUS`, e.g. 6,7), away from the load clients and
#     whatever else the machine runs; the load clients stay unpinned
# -T  threads of the light load clients, as many for the players and again for the publishers (default 4);
#     1,000 publishers that send as encoders do keep 4 threads nearly busy
# -B  the optimised build folder (default build/release: `make release`)
# -o  run only that server (zelkhub or nginx), no pairs
# -f  ffmpeg players instead (bench/rtmp_players.sh: N ffmpeg processes, -s and -b as given; it reports
#     CPU and peak memory only, so fed, memory per player and latency stay empty). Each round then has a
#     third run, "zk-flv": zelkhub again with the players on its HTTP-FLV (/flv/live/stream), which
#     nginx's RTMP module does not offer.
#
# Figures per server: CPU seconds per player-minute (user + system of the server's processes over the
# window) and the share of one core it took, resident memory before the players came and at its peak,
# the growth per player, players fed (video at least every second throughout), p50/p99 of
# publisher-send-to-player-receipt latency, per published audio or video message the server's wake-ups
# (voluntary context switches of its threads) and system calls (perf's raw_syscalls tracepoint), and the
# audio and video messages published a second in all (below 73 a channel, the publishers fell behind),
# the bytes the players received (GB, 10^9) and the CPU seconds per GB of them, with the ratio of each.
# nginx's one worker can take no more than one core: when it is at nearly a full core (95 %), or fewer of
# its players were fed, it sends less than the players ask for, and the CPU per player flatters it; a line
# under the pair says so, and the ratio per GB is then the fair one.
set -euo pipefail

players=2000
seconds=30
repeats=2
bitrate=600k
size=640x360
merge=""
loops=""
build=build/release
only=""
ffmpeg_players=0
channels=1
publishers=encoder
cores=""
client_threads=4
while getopts "n:t:r:b:s:m:B:o:fc:e:p:a:T:" option; do
    case "$option" in
        n) players="$OPTARG" ;;
        t) seconds="$OPTARG" ;;
        r) repeats="$OPTARG" ;;
        b) bitrate="$OPTARG" ;;
        s) size="$OPTARG" ;;
        m) merge="$OPTARG" ;;
        B) build="$OPTARG" ;;
        o) only="$OPTARG" ;;
        f) ffmpeg_players=1 ;;
        c) channels="$OPTARG" ;;
        e) loops="$OPTARG" ;;
        p) publishers="$OPTARG" ;;
        a) cores="$OPTARG" ;;
        T) client_threads="$OPTARG" ;;
        *) sed -n '2,40p' "$0"; exit 2 ;;
    esac
done
source_tree=$(cd "$(dirname "$0")/.." && pwd)
load="$build/bench/bench_rtmp_load"
for needed in "$build/zelkhub/zelkhub" "$load" /usr/sbin/nginx /usr/lib/nginx/modules/ngx_rtmp_module.so; do
    [[ -x "$needed" || -f "$needed" ]] || { echo "missing $needed (make release, make deps)" >&2; exit 2; }
done

[[ $publishers == encoder || $publishers == bulk || $publishers == ffmpeg ]] || { echo "-p: encoder, bulk or ffmpeg" >&2; exit 2; }

work=$(mktemp -d)
server_pid=""
encoder_pids=()
stop_encoders() {
    ((${#encoder_pids[@]})) || return 0
    kill "${encoder_pids[@]}" 2>/dev/null || true
    wait "${encoder_pids[@]}" 2>/dev/null || true
    encoder_pids=()
}
stop_server() {
    stop_encoders
    if [[ -n "$server_pid" ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
}
cleanup() {
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/local_servers.sh
source "$source_tree/bench/local_servers.sh"

# The command prefix that keeps a server on the cores of -a.
pinned=()
[[ -n "$cores" ]] && pinned=(taskset -c "$cores")

video_rate=$(( ${bitrate%k} - 64 ))k
((ffmpeg_players)) || echo "encoding the test stream ($size, $bitrate in all, H.264 + AAC, 30 fps, key frame every 2 s)..."
((ffmpeg_players)) || encode_test_stream "$work/source.flv" "$size" "$video_rate" 64k 20

start_zelkhub() {
    local folder="$work/zelkhub" port=$1
    rm -rf "$folder"
    mkdir -p "$folder/conf"
    cp "$build/zelkhub/zelkhub" "$folder/"
    cp "$source_tree/conf/log4j.properties" "$folder/conf/"
    if ((channels > 1)); then
        {
            echo '<lives>'
            for ((c = 1; c <= channels; c++)); do echo "<live id=\"$c\" appname=\"live\" livename=\"stream$c\" />"; done
            echo '</lives>'
        } > "$folder/conf/liveinfo.xml"
    else
        echo '<lives><live id="1" appname="live" livename="stream" /></lives>' > "$folder/conf/liveinfo.xml"
    fi
    # HTTP requests to "127.0.0.1:port" must pass the Host check (the shipped file refuses addresses).
    echo '<security><access-policy allowIP="true" domains="" /></security>' > "$folder/conf/security.xml"
    local extra_settings="" http_port
    [[ -n "$merge" ]] && extra_settings="<write_merge_ms>$merge</write_merge_ms>"
    [[ -n "$loops" ]] && extra_settings+="<event_loops>$loops</event_loops>"
    http_port=$(free_port)
    echo "<startup><port>$port</port><rtsp_port>$(free_port)</rtsp_port><http_port>$http_port</http_port>" \
         "<p2p_port>$(free_port)</p2p_port>$extra_settings</startup>" > "$folder/conf/startup.xml"
    flv_url="http://127.0.0.1:$http_port/flv/live/stream"
    (cd "$folder" && exec "${pinned[@]}" ./zelkhub > output.txt 2>&1) &
    server_pid=$!
    wait_for_port "$port"
    server_pids=$server_pid
}

start_nginx() {
    local folder="$work/nginx" port=$1
    rm -rf "$folder"
    mkdir -p "$folder/logs"
    cat > "$folder/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid $folder/nginx.pid;
error_log $folder/logs/error.log warn;
events { worker_connections 16000; }
rtmp {
    server {
        listen 127.0.0.1:$port;
        application live { live on; }
    }
}
EOF
    "${pinned[@]}" /usr/sbin/nginx -p "$folder" -c "$folder/nginx.conf" -e "$folder/logs/error.log" &
    server_pid=$!
    wait_for_port "$port"
    sleep 0.5
    local workers
    workers=$(pgrep -P "$server_pid" | paste -sd, -)
    server_pids="$server_pid${workers:+,$workers}"
}

# bench/rtmp_players.sh's report as this script's fields.
ffmpeg_result() {
    awk -v players="$players" '
        /still playing/ { running = $4 }
        /CPU per player-minute/ { cpu = $5 }
        /server CPU:/ { cpu_s = $3; window = $6 }
        /CPU per GB delivered/ { per_gb = $6; bytes = substr($8, 2) * 1e9 }
        /peak resident memory/ { rss = $5 * 1024 }
        END { if (cpu != "") printf "players=%d fed=%s cpu_s=%s window_s=%s cpu_per_player_minute=%s rss_peak_kb=%d bytes=%.0f cpu_per_gb=%s\n",
                                    players, running, cpu_s, window, cpu, rss, bytes, per_gb }'
}

# Starts one ffmpeg publisher per channel on the server at port $1 and waits until each has sent for a
# few seconds (still running then: a refused publish ends ffmpeg).
start_encoders() {
    local port=$1 c name
    for ((c = 1; c <= channels; c++)); do
        name=stream
        ((channels > 1)) && name=stream$c
        ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i "$work/source.flv" -c copy -f flv \
            "rtmp://127.0.0.1:$port/live/$name" > /dev/null 2>&1 &
        encoder_pids+=($!)
        ((c % 50 == 0)) && sleep 0.2
    done
    sleep $((3 + channels / 100))
    local running=0 pid
    for pid in "${encoder_pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done
    ((running == channels)) || echo "only $running of $channels ffmpeg publishers run" >&2
}

# run_one zelkhub|nginx [flv]: with "flv" the players play zelkhub's HTTP-FLV instead of RTMP.
run_one() {
    local name=$1 transport=${2:-rtmp} port
    port=$(free_port_pair)
    "start_$name" "$port"
    local result play_url="rtmp://127.0.0.1:$port/live/stream"
    [[ $transport == flv ]] && play_url=$flv_url
    if ((ffmpeg_players)); then
        result=$("$source_tree/bench/rtmp_players.sh" -u "rtmp://127.0.0.1:$port/live/stream" -q "$play_url" \
                 -p "$server_pids" -n "$players" -t "$seconds" -s "$size" -b "$bitrate" 2>&1 | ffmpeg_result) || true
    else
        local kind=$publishers
        if [[ $publishers == ffmpeg ]]; then
            start_encoders "$port"
            kind=external
        fi
        result=$("$load" --url "rtmp://127.0.0.1:$port/live/stream" --flv "$work/source.flv" --players "$players" \
                 --channels "$channels" --seconds "$seconds" --pids "$server_pids" --publishers "$kind" --threads "$client_threads" 2>&1 |
                 tail -n 1) || true
    fi
    stop_server
    echo "$result"
}

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<< "$2"; }

# Says so when nginx's worker could not keep up: at 95 % of a core or more, or players not fed (with -f,
# ffmpeg players that stopped).
saturation_note() {
    local line=$1 core=$2 fed players
    fed=$(field fed "$line")
    players=$(field players "$line")
    if [[ -n "$core" ]] && ((core >= 95)) || [[ -n "$fed" && "$fed" != "$players" ]]; then
        echo "         nginx saturated: its worker at $core % of a core, $fed of $players players fed;" \
             "compare per GB"
    fi
}

# The CPU figure compared: per stream-minute with several channels, else per player-minute.
cpu_field=cpu_per_player_minute
((channels > 1)) && cpu_field=cpu_per_stream_minute
row_format="%-8s %-4s %8s %8s %6s %12s %12s %6s %10s %10s %8s %8s %8s %9s %9s %8s %8s %8s %8s %8s\n"
# shellcheck disable=SC2059
printf "$row_format" server pair channels players fed "cpu/pl-min" "cpu/st-min" "core%" rss_kb "kb/player" threads \
    p50_ms p99_ms "wake/msg" "sysc/msg" msg/s ratio GB "cpu/GB" "ratio/GB"
for ((pair = 1; pair <= repeats; pair++)); do
    declare -A line=()
    [[ "$only" != nginx ]] && line[zelkhub]=$(run_one zelkhub)
    [[ "$only" != nginx ]] && ((ffmpeg_players)) && line[zk-flv]=$(run_one zelkhub flv)
    [[ "$only" != zelkhub ]] && line[nginx]=$(run_one nginx)
    ngx=${line[nginx]:-}
    for name in zelkhub zk-flv nginx; do
        [[ -v "line[$name]" ]] || continue
        if [[ "${line[$name]}" != *players=* ]]; then
            echo "$name run $pair failed: ${line[$name]}"
            continue
        fi
        ratio=""
        byte_ratio=""
        if [[ $name != nginx && "$ngx" == *players=* ]]; then
            ratio=$(awk -v a="$(field "$cpu_field" "${line[$name]}")" -v b="$(field "$cpu_field" "$ngx")" \
                    'BEGIN { if (b > 0) printf "%.2f", a / b }')
            byte_ratio=$(awk -v a="$(field cpu_per_gb "${line[$name]}")" -v b="$(field cpu_per_gb "$ngx")" \
                         'BEGIN { if (b > 0) printf "%.2f", a / b }')
        fi
        window=$(field window_s "${line[$name]}")
        core=$(awk -v cpu="$(field cpu_s "${line[$name]}")" -v window="$window" \
               'BEGIN { if (window > 0) printf "%.0f", 100 * cpu / window }')
        rate=$(awk -v messages="$(field messages "${line[$name]}")" -v window="$window" \
               'BEGIN { if (window > 0 && messages != "") printf "%.0f", messages / window }')
        gigabytes=$(awk -v bytes="$(field bytes "${line[$name]}")" 'BEGIN { printf "%.2f", bytes / 1e9 }')
        # shellcheck disable=SC2059
        printf "$row_format" "$name" "$pair" \
            "$(field channels "${line[$name]}")" "$(field players "${line[$name]}")" "$(field fed "${line[$name]}")" \
            "$(field cpu_per_player_minute "${line[$name]}")" "$(field cpu_per_stream_minute "${line[$name]}")" "$core" \
            "$(field rss_peak_kb "${line[$name]}")" "$(field rss_per_player_kb "${line[$name]}")" \
            "$(field threads_peak "${line[$name]}")" "$(field p50_ms "${line[$name]}")" "$(field p99_ms "${line[$name]}")" \
            "$(field wakeups_per_msg "${line[$name]}")" "$(field syscalls_per_msg "${line[$name]}")" "$rate" "$ratio" \
            "$gigabytes" "$(field cpu_per_gb "${line[$name]}")" "$byte_ratio"
        [[ $name == nginx ]] && saturation_note "${line[$name]}" "$core"
    done
done
