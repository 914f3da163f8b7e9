#!/usr/bin/env bash
# QxStudio's memory over a long run of the demo: the fake qxserver plays the demo queue on automation
# (it refills the queue from the library as items end), QxStudio follows it with every window of the
# demo layout open (console included) and the meters on, on a virtual X screen, and nobody touches it.
# Every interval the script samples, from outside the program, its resident anonymous memory (RssAnon),
# the resident part of its main heap ([heap] in smaps), its threads and its open files; with --heaptrack
# the program also runs under heaptrack, whose record gives the live allocations over time.
#
#   bench/heap_demo.sh [--minutes N] [--every S] [--build DIR] [--no-build] [--heaptrack] [--out DIR]
#     --minutes N  how long the demo plays (default 60)
#     --every S    seconds between samples (default 60)
#     --build DIR  the build folder (default build-heap: RelWithDebInfo, no sanitizers)
#     --no-build   use DIR as it is
#     --heaptrack  run QxStudio under heaptrack; the live heap over time goes to OUT/heap.massif
#     --out DIR    where the samples and records go (default DIR/heap-demo)
#
# Prints one line per sample: minutes, RssAnon MB, [heap] resident MB, threads, open files; with
# --heaptrack then the live heap in MB at each sampling time (OUT/live.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

minutes=60
every=60
build=$root/build-heap
do_build=1
heaptrack=0
out=
while [ $# -gt 0 ]; do
    case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --no-build) do_build=0; shift ;;
    --heaptrack) heaptrack=1; shift ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    *) echo "heap_demo.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
out=${out:-$build/heap-demo}

if [ "$do_build" = 1 ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_BENCH=OFF >/dev/null
    cmake --build "$build" -j "${QX_BUILD_JOBS:-3}" --target QxStudio qxfakeserver_program
fi

rm -rf "$out"
mkdir -p "$out/config/QxStudio"
tests/fixtures/library/make-demo-library "$out/library.sqlite" >/dev/null

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# The fake server prints the port it listens on as its first line.
coproc FAKE { exec "$build/tests/fakeserver/qxfakeserver" --port 0 --library "$out/library.sqlite"; }
pids+=("$FAKE_PID")
read -r -t 10 listening <&"${FAKE[0]}" || { echo "the fake qxserver did not start" >&2; exit 1; }
port=${listening//[^0-9]/}

# A virtual screen of its own; Xvfb names the display it took.
exec 5<> <(:)
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=("$!")
read -r -t 10 display <&5 || { echo "Xvfb did not start" >&2; exit 1; }
exec 5>&-

cat > "$out/config/QxStudio/QxStudio.conf" <<CONF
[General]
autoApply=true
serverRemote=true
serverAddress=127.0.0.1
serverPort=$port
sshGateway=
ShowScript=true
vuMetersOn=true
CONF
cat tests/fixtures/demo/windows.conf >> "$out/config/QxStudio/QxStudio.conf"

export XDG_CONFIG_HOME=$out/config DISPLAY=:$display QT_QPA_PLATFORM=xcb
if [ "$heaptrack" = 1 ]; then
    heaptrack -o "$out/heaptrack" "$build/client/QxStudio" >"$out/qxstudio.log" 2>&1 &
else
    "$build/client/QxStudio" >"$out/qxstudio.log" 2>&1 &
fi
launcher=$!
pids+=("$launcher")

# Under heaptrack the program runs below the launcher: found by its executable.
descendants() {
    local c
    for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        echo "$c"
        descendants "$c"
    done
}
program=$launcher
if [ "$heaptrack" = 1 ]; then
    program=
    for _ in $(seq 100); do
        for p in $(descendants "$launcher"); do
            [ "$(readlink /proc/"$p"/exe 2>/dev/null)" = "$build/client/QxStudio" ] && program=$p
        done
        [ -n "$program" ] && break
        sleep 0.1
    done
    [ -n "$program" ] || { echo "QxStudio did not start under heaptrack" >&2; exit 1; }
fi

kb() { awk -v k="$1:" '$1 == k { print $2; exit }' "$2"; }
sample() {
    local at=$1 status=/proc/$program/status
    [ -r "$status" ] || return 1
    local anon heap threads files
    anon=$(kb RssAnon "$status")
    threads=$(kb Threads "$status")
    heap=$(awk '/\[heap\]/ { h = 1; next } /^[0-9a-f]+-/ { h = 0 } h && $1 == "Rss:" { print $2; exit }' \
        /proc/"$program"/smaps)
    files=$(ls /proc/"$program"/fd | wc -l)
    printf '%6.1f  %8.2f  %8.2f  %3d  %3d\n' "$at" "$(echo "${anon:-0} / 1024" | bc -l)" \
        "$(echo "${heap:-0} / 1024" | bc -l)" "$threads" "$files" | tee -a "$out/samples.txt"
}

printf '%6s  %8s  %8s  %3s  %3s\n' min "anon MB" "heap MB" thr fds | tee "$out/samples.txt"
start=$(date +%s)
end=$((start + $(awk -v m="$minutes" 'BEGIN { print int(m * 60) }')))
while :; do
    now=$(date +%s)
    sample "$(echo "($now - $start) / 60" | bc -l)" || { echo "QxStudio ended early" >&2; exit 1; }
    [ "$now" -ge "$end" ] && break
    sleep $((end - now < every ? end - now : every))
done

# Quit the program so that heaptrack writes its record out.
kill -TERM "$program"
wait "$launcher" 2>/dev/null || true
if [ "$heaptrack" = 1 ]; then
    record=$(ls "$out"/heaptrack*.zst "$out"/heaptrack*.gz 2>/dev/null | head -n1 || true)
    [ -n "$record" ] || { echo "heaptrack wrote no record" >&2; exit 1; }
    heaptrack_print -f "$record" -M "$out/heap.massif" --massif-detailed-freq 0 >"$out/heaptrack.txt" 2>&1
    # The live heap at each sampling time: the last snapshot before it.
    printf '%6s  %8s\n' min "live MB" | tee "$out/live.txt"
    awk -v every="$every" '
        /^time=/ { t = substr($0, 6) + 0 }
        /^mem_heap_B=/ {
            b = substr($0, 12) + 0
            while (t >= next_at) { if (seen) printf "%6.1f  %8.2f\n", next_at / 60, last / 1048576; next_at += every }
            last = b; seen = 1
        }
        END { printf "%6.1f  %8.2f\n", t / 60, last / 1048576 }' "$out/heap.massif" | tee -a "$out/live.txt"
    echo "heaptrack record: $record"
fi
