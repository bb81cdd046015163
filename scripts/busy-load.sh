#!/bin/sh
# Keeps N processes busy on the CPU, so that the tests can be run the way a loaded machine runs them.
#
#   scripts/busy-load.sh N               until Ctrl-C or SIGTERM
#   scripts/busy-load.sh N COMMAND ...   while the command runs; exits with the command's status
#
# N defaults to twice the core count. The busy processes run at normal priority (they compete with the
# tests as other work on a shared machine would) and are stopped however this script ends.
set -eu

count=${1:-$(( $(nproc) * 2 ))}
[ $# -gt 0 ] && shift
case "$count" in
    ''|*[!0-9]*) echo "usage: $0 [N [COMMAND ...]]" >&2; exit 2 ;;
esac

pids=""
stop_busy() {
    # shellcheck disable=SC2086
    [ -n "$pids" ] && kill $pids 2>/dev/null
    pids=""
}
trap stop_busy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

i=0
while [ "$i" -lt "$count" ]; do
    sh -c 'while :; do :; done' &
    pids="$pids $!"
    i=$((i + 1))
done
echo "busy-load: $count busy processes on $(nproc) cores" >&2

if [ $# -eq 0 ]; then
    # Returns when a signal ends the script (the busy processes never end by themselves).
    wait
    exit 0
fi

status=0
"$@" || status=$?
exit "$status"
