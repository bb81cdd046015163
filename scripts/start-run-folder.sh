#!/bin/sh
# Starts zelkhub in a program folder that make-run-folder.sh laid out, waits until its services are
# open, prints where they are (scripts/run-folder-summary.py), then stays with the server until it ends
# and ends with its status: 0 after a clean stop.
#
# On a terminal the server runs as a job of its own (set -m) that is brought to the foreground once it
# is up: Ctrl-C then reaches the server alone, which stops cleanly, and not the make that called this
# script (make would die of it and report "Error 130").
set -u
folder="$1"
scripts=$(cd "$(dirname "$0")" && pwd)

# Nothing is started while a zelkhub runs there or a port of its settings is taken.
"$scripts/check-run-folder.py" "$folder" || exit 1
cd "$folder" || exit 1
folder=$(pwd)
log="$folder/logs/rtmpServer.log"
# The log keeps the lines of earlier runs (its appender rolls it over and keeps the older files): this
# run's lines are those after its present end.
offset=$(stat -c %s "$log" 2>/dev/null || echo 0)

[ -t 0 ] && set -m
./zelkhub &
server=$!
# Stopped before the server has the terminal (Ctrl-C during its start, or a SIGTERM): the server is
# stopped too, and its status is this script's.
trap 'kill "$server" 2>/dev/null; wait "$server"; exit $?' INT TERM

# The HTTP port, from this run's log line "main: start up http service at <port>" (the whole log once it
# has been rolled over meanwhile).
http_port() {
    from=$offset
    [ "$(stat -c %s "$log" 2>/dev/null || echo 0)" -lt "$from" ] && from=0
    tail -c +$((from + 1)) "$log" 2>/dev/null | sed -n "s/.*main: start up http service at \([0-9]*\).*/\1/p"
}

waited=0
while [ -z "$(http_port)" ]; do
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

echo "zelkhub runs in $folder (log: $log; Ctrl-C ends it)"
"$scripts/run-folder-summary.py" "$folder" "$offset"

if [ -t 0 ]; then
    fg %1 >/dev/null
else
    wait "$server"
fi
