# Shared by the load scripts (sourced, not run): CPU time, resident memory and threads of the measured
# server processes, listed in the array `pid_list`, and the report of one measurement.

# CPU time (user + system, in clock ticks) of all measured processes.
cpu_ticks() {
    local total=0 pid fields
    for pid in "${pid_list[@]}"; do
        # Fields 14 and 15 of /proc/pid/stat, counted after the command name in parentheses.
        read -r -a fields <<< "$(sed 's/^.*) //' "/proc/$pid/stat")"
        total=$((total + fields[11] + fields[12]))
    done
    echo "$total"
}

# The sum of one numeric field of /proc/pid/status over all measured processes.
status_total() {
    local total=0 pid value
    for pid in "${pid_list[@]}"; do
        value=$(awk -v field="$1:" '$1 == field {print $2}' "/proc/$pid/status")
        total=$((total + value))
    done
    echo "$total"
}

# Resident memory in kB of all measured processes.
resident_kb() { status_total VmRSS; }

# Threads of all measured processes.
thread_count() { status_total Threads; }

# Bytes that the peers of the server's TCP port `delivery_port` have acknowledged, summed over its
# established connections (ss's tcp_info); 0 when delivery_port is unset. Two readings give what the server
# delivered in between to the connections that stayed.
acknowledged_bytes() {
    [[ -n "${delivery_port:-}" ]] || { echo 0; return; }
    ss -Htin state established "( sport = :$delivery_port )" |
        grep -o 'bytes_acked:[0-9]*' | awk -F: '{ total += $2 } END { printf "%.0f\n", total }'
}

# Measures the processes for `seconds` seconds: sets measured_ticks, measured_ns, peak_kb and
# measured_bytes (delivered on delivery_port when it is set).
measure_window() {
    local seconds=$1 s now_kb start_ns
    local start_ticks start_bytes
    start_bytes=$(acknowledged_bytes)
    start_ticks=$(cpu_ticks)
    start_ns=$(date +%s%N)
    peak_kb=$(resident_kb)
    for ((s = 0; s < seconds; s++)); do
        sleep 1
        now_kb=$(resident_kb)
        ((now_kb > peak_kb)) && peak_kb=$now_kb
    done
    measured_ticks=$(($(cpu_ticks) - start_ticks))
    measured_ns=$(($(date +%s%N) - start_ns))
    measured_bytes=$(($(acknowledged_bytes) - start_bytes))
}

# Prints the measurement: players started and still running, CPU, CPU per player-minute, CPU per GB
# (10^9 bytes) delivered when they were counted, peak memory.
report() {
    local players=$1 running=$2
    awk -v ticks="$measured_ticks" -v hz="$(getconf CLK_TCK)" -v ns="$measured_ns" -v bytes="${measured_bytes:-0}" \
        -v players="$players" -v running="$running" -v peak="$peak_kb" 'BEGIN {
        cpu = ticks / hz
        minutes = ns / 1e9 / 60
        printf "players: %d started, %d still playing at the end\n", players, running
        printf "server CPU: %.2f s over %.1f s (%.1f%% of one core)\n", cpu, ns / 1e9, 100 * cpu / (ns / 1e9)
        printf "server CPU per player-minute: %.4f s\n", cpu / (players * minutes)
        if (bytes > 0) printf "server CPU per GB delivered: %.3f s (%.2f GB)\n", cpu / (bytes / 1e9), bytes / 1e9
        printf "server peak resident memory: %.1f MB\n", peak / 1024
    }'
}
