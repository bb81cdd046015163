# Shared by the load scripts (sourced, not run): the test stream, free loopback ports, waiting for a
# server, a zelkhub in a program folder of its own, Debian's nginx serving static files from a temporary folder, and the processes of a server to
# measure.

# Encodes the test stream into an FLV file: H.264 (veryfast, 30 fps, a key frame every 2 s, the video
# rate held by maxrate and bufsize) and AAC.
#   encode_test_stream FILE SIZE VIDEO_RATE AUDIO_RATE SECONDS
encode_test_stream() {
    local file=$1 size=$2 video_rate=$3 audio_rate=$4 seconds=$5
    ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "testsrc2=size=$size:rate=30:duration=$seconds" \
        -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$seconds" \
        -c:v libx264 -preset veryfast -pix_fmt yuv420p -b:v "$video_rate" -maxrate "$video_rate" -bufsize "$video_rate" \
        -g 60 -c:a aac -b:a "$audio_rate" -f flv "$file"
}

# A free TCP port on the loopback address.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A port whose next one is free too (zelkhub's administration port is the RTMP port + 1).
free_port_pair() {
    local port
    while :; do
        port=$(free_port)
        python3 -c "import socket,sys; s = socket.socket(); s.bind(('0.0.0.0', $port + 1))" 2>/dev/null && break
    done
    echo "$port"
}

# Waits until something listens on the loopback port (up to 10 s, or the seconds given), or fails.
#   wait_for_port PORT [SECONDS]
wait_for_port() {
    for _ in $(seq 1 $((${2:-10} * 10))); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# Waits until `url` answers (any status), or stops the script.
wait_for_url() {
    for _ in $(seq 100); do
        curl -s --max-time 5 -o /dev/null -r 0-0 "$1" && return 0
        sleep 0.1
    done
    echo "no answer from $1" >&2
    exit 1
}

# Lays out a zelkhub program folder: the program, the log settings of conf/, the body of startup.xml,
# the channels (liveinfo.xml), the VOD applications when given (vodinfo.xml), and IPv4 Host values
# allowed, as the load clients ask for 127.0.0.1.
#   lay_out_zelkhub FOLDER PROGRAM STARTUP_BODY LIVES [VODS]
lay_out_zelkhub() {
    local folder=$1
    mkdir -p "$folder/conf"
    cp "$2" "$folder/zelkhub"
    cp "$(dirname "${BASH_SOURCE[0]}")/../conf/log4j.properties" "$folder/conf/"
    echo "<startup>$3</startup>" > "$folder/conf/startup.xml"
    echo "$4" > "$folder/conf/liveinfo.xml"
    [[ -z "${5:-}" ]] || echo "$5" > "$folder/conf/vodinfo.xml"
    echo '<security><access-policy allowIP="true" domains="" /></security>' > "$folder/conf/security.xml"
}

# The command words that pin a server to the processors listed in `server_cpus` (taskset's list, e.g.
# "4,5"), so that the servers compared run on the same cores away from the load; none when it is unset.
server_pinning() {
    [[ -z "${server_cpus:-}" ]] || echo "taskset -c $server_cpus"
}

# Starts the zelkhub of a program folder, its output into output.txt there. Sets zelkhub_pid.
start_zelkhub() {
    # shellcheck disable=SC2046
    (cd "$1" && exec $(server_pinning) ./zelkhub > output.txt 2>&1) &
    zelkhub_pid=$!
}

# Starts nginx as Debian ships it from `folder` (its configuration, pid file and logs go there) on
# 127.0.0.1:`port`, with the settings that matter for a static-file comparison: no access log, sendfile,
# long keep-alive, `nginx_workers` worker processes (auto, one per processor, when unset). `locations` is
# the body of the server block (root or location lines). Sets nginx_pid.
start_static_nginx() {
    local folder=$1 port=$2 locations=$3 binary
    binary=$(command -v nginx || echo /usr/sbin/nginx)
    [[ -x "$binary" ]] || { echo "nginx is missing (apt-get install nginx-light)" >&2; exit 2; }
    mkdir -p "$folder/logs"
    cat > "$folder/nginx.conf" << EOF
${nginx_top_level:-}
worker_processes ${nginx_workers:-auto};
pid $folder/nginx.pid;
error_log $folder/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$port;
        $locations
    }
}
${nginx_blocks:-}
EOF
    # shellcheck disable=SC2046
    $(server_pinning) "$binary" -p "$folder" -c "$folder/nginx.conf" -g 'daemon off;' &
    nginx_pid=$!
}

# zelkhub and Debian's nginx in folders of their own under `work`, both serving the same file `name` of
# `size` random bytes on 127.0.0.1: zelkhub with its ports free and IPv4 Host values allowed, its output
# dropped. Adds both to the array `server_pids` (for the caller's clean-up) and waits until both answer.
# Sets zelkhub_pid, zelkhub_http_port (and its zelkhub_rtmp_port and zelkhub_rtsp_port), nginx_pid and
# nginx_port. nginx_top_level and nginx_blocks, when set, go before and after nginx's http block.
#   start_static_servers WORK PROGRAM NAME SIZE
start_static_servers() {
    local work=$1 program=$2 name=$3 size=$4
    mkdir -p "$work/zelkhub/web" "$work/zelkhub/conf" "$work/nginx/logs" "$work/nginx/html"
    head -c "$size" /dev/urandom > "$work/zelkhub/web/$name"
    cp "$work/zelkhub/web/$name" "$work/nginx/html/$name"
    zelkhub_http_port=$(free_port)
    zelkhub_rtmp_port=$(free_port_pair)
    zelkhub_rtsp_port=$(free_port)
    cp "$program" "$work/zelkhub/zelkhub"
    cp "$(dirname "${BASH_SOURCE[0]}")/../conf/log4j.properties" "$work/zelkhub/conf/"
    cat > "$work/zelkhub/conf/startup.xml" << EOF
<startup><port>$zelkhub_rtmp_port</port><rtsp_port>$zelkhub_rtsp_port</rtsp_port><http_port>$zelkhub_http_port</http_port><p2p_port>$(free_port)</p2p_port></startup>
EOF
    echo '<security><access-policy allowIP="true" domains="" /></security>' > "$work/zelkhub/conf/security.xml"
    (cd "$work/zelkhub" && exec ./zelkhub > /dev/null 2>&1) &
    zelkhub_pid=$!
    server_pids+=("$zelkhub_pid")
    nginx_port=$(free_port)
    start_static_nginx "$work/nginx" "$nginx_port" "root $work/nginx/html;"
    server_pids+=("$nginx_pid")
    wait_for_url "http://127.0.0.1:$zelkhub_http_port/$name"
    wait_for_url "http://127.0.0.1:$nginx_port/$name"
}

# Sets pid_list (see server_load.sh) to a server's processes: the process and its children (nginx's
# workers).
measure_processes() { read -r -a pid_list <<< "$1 $(pgrep -P "$1" | tr '\n' ' ')"; }
