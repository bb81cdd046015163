#!/bin/sh
# Installs the Debian packages the build and the tests need, only when some are missing,
# so that repeated `make` calls cost one dpkg query.
set -eu

# python3 runs the README check (tests/zelkhub/readme_try_it.py) and the README's admin-port example.
# node (with its npm) and chromium run the browser check of HLS (tests/browser, playwright-core with hls.js).
# nginx with its RTMP module is the reference of the benchmarks (bench/) and the relay that pulls from
# zelkhub in an end-to-end test, started from a temporary folder; never a service of the project.
# GNU time reports the peak memory of one program that a test runs.
# strace follows zelkhub's serving threads for the calls that touch the disk (tests/support/ThreadSyscallTrace.h).
# python3-fusepy runs the FUSE mount whose reads do not answer (tests/support/blocking_fuse.py).
PACKAGES="cmake ninja-build make g++ pkg-config ccache curl python3 time strace python3-fusepy
libgtest-dev libgmock-dev libbenchmark-dev
flvmeta
liblog4cpp5-dev libjsoncpp-dev libtinyxml-dev uuid-dev libssl-dev librtmp-dev
ffmpeg rtmpdump wrk clang libclang-rt-14-dev
libavformat-dev libavcodec-dev libavfilter-dev libswscale-dev libswresample-dev libavutil-dev
nginx libnginx-mod-rtmp
nodejs chromium"

# One query for every package: on a busy machine each dpkg-query costs a noticeable start.
# shellcheck disable=SC2086
missing=$(dpkg-query -W -f='${Package} ${Status}\n' $PACKAGES 2>/dev/null |
    awk '$NF == "installed" && $(NF-1) == "ok" { installed[$1] = 1 }
         END { n = split(wanted, names, " "); for (i = 1; i <= n; i++) if (!(names[i] in installed)) printf " %s", names[i] }' \
        wanted="$(echo $PACKAGES)")

[ -z "$missing" ] && exit 0

echo "installing:$missing"
if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages:$missing (run as root, or install them)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
