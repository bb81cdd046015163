#!/bin/bash
# Transcoding speed of the transfer program against ffmpeg doing the same work with the same libraries:
# a 720p H.264 clip re-encoded to 854x480 H.264, without and with a logo overlay, by relay_transcode
# (FFStream and its codec wrappers, driven as a job drives them) and by ffmpeg. Runs alternate, the best
# of three counts: frames per second of the whole run (open, decode, filter, scale, encode, FLV out) and
# the processor seconds it took.
#
#   bench/relay_transcode.sh [build folder, default build/release] [seconds of clip, default 20]
#
# Both sides: decoder 1 thread, libx264 with its default thread count (auto: sliced threads under
# zerolatency), preset superfast, tune zerolatency, GOP 50, 1000 kbit/s
# (maxrate 40M, minrate 100k without a buffer, so no VBV: x264 says so), me_range 16, qdiff 4, no B-frames,
# bilinear scaling to YUVJ420P; the overlay's filter graph with FFmpeg's default thread count.
set -euo pipefail

build="${1:-build/release}"
seconds="${2:-20}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" > /dev/null
cmake --build "$build" --target relay_transcode -j4 > /dev/null
relay="$build/tests/relay/relay_transcode"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=1280x720:rate=25" -t "$seconds" -c:v libx264 -preset veryfast \
    -g 50 -pix_fmt yuv420p "$work/in.mp4"
ffmpeg -v error -nostdin -f lavfi -i "color=c=red:s=64x64" -frames:v 1 "$work/logo.png"
frames=$((seconds * 25))

x264=(-c:v libx264 -preset superfast -tune zerolatency -g 50 -b:v 1000k -maxrate 40M -minrate 100k
      -me_range 16 -qdiff 4 -bf 0)
scale="scale=854:480:flags=bilinear,format=yuvj420p"

# Wall and processor seconds of a run: "real cpu". On a shared machine the processor seconds (user + system,
# all threads) are the steadier figure.
measure() {
    local TIMEFORMAT='%R %U %S' times
    times=$( { time "$@" > /dev/null 2>&1; } 2>&1 )
    awk -v t="$times" 'BEGIN { split(t, f, " "); printf "%.3f %.3f", f[1], f[2] + f[3] }'
}

best() {  # column (1 wall, 2 processor) of lines "wall cpu": the smallest
    local column="$1"
    shift
    printf '%s\n' "$@" | awk -v c="$column" '{ print $c }' | sort -g | head -n 1
}

for mode in plain logo; do
    relay_times=()
    ffmpeg_times=()
    for _ in 1 2 3; do
        if [ "$mode" = plain ]; then
            relay_times+=("$(measure "$relay" "$work/in.mp4" "$work/relay.flv" --size 854x480 --gop 50 --vbitrate 1000000)")
            ffmpeg_times+=("$(measure ffmpeg -nostdin -y -threads 1 -i "$work/in.mp4" -an -vf "$scale" "${x264[@]}" \
                "$work/ffmpeg.flv")")
        else
            relay_times+=("$(measure "$relay" "$work/in.mp4" "$work/relay.flv" --size 854x480 --gop 50 --vbitrate 1000000 \
                --logo "$work/logo.png" 16 24)")
            ffmpeg_times+=("$(measure ffmpeg -nostdin -y -threads 1 -i "$work/in.mp4" -an -filter_complex \
                "movie=$work/logo.png[wm];[0:v][wm]overlay=16:24,format=yuv420p,$scale[v]" -map "[v]" "${x264[@]}" \
                "$work/ffmpeg.flv")")
        fi
    done
    awk -v mode="$mode" -v n="$frames" -v rw="$(best 1 "${relay_times[@]}")" -v fw="$(best 1 "${ffmpeg_times[@]}")" \
        -v rc="$(best 2 "${relay_times[@]}")" -v fc="$(best 2 "${ffmpeg_times[@]}")" 'BEGIN {
        printf "%-5s relay_transcode %6.1f fps, %5.2f cpu-s   ffmpeg %6.1f fps, %5.2f cpu-s   (%d frames, best of 3)\n",
               mode, n / rw, rc, n / fw, fc, n }'
done
