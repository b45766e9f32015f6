#!/bin/sh
# A recording is on the disk as the session goes: the demo, recording at the sensor's pace, is
# killed with SIGKILL once its recording holds some reports, and what it left plays up to its last
# complete line. Usage: RecordingKilled.sh DEMO
set -u
demo=$1
folder=$(mktemp -d "${TMPDIR:-/tmp}/tavik-killed.XXXXXX") || exit 1
trap 'rm -rf "$folder"' EXIT
recording="$folder/rec.txt"

reports() {
    # Complete report lines only: a line still being written has no end yet.
    [ -f "$1" ] || { echo 0; return; }
    grep -c '^+' "$1" 2>/dev/null
}

"$demo" --record "$recording" --svg "$folder/p.svg" >"$folder/run.out" 2>&1 &
pid=$!
# The guard against a recording that never comes (not a timing): 30 s.
tries=0
while [ "$(reports "$recording")" -lt 40 ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "the demo ended before its recording held 40 reports:"
        cat "$folder/run.out"
        exit 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then
        echo "the recording held $(reports "$recording") reports after 30 s"
        kill -9 "$pid"
        exit 1
    fi
    sleep 0.05
done
kill -9 "$pid"
wait "$pid" 2>/dev/null
if grep -q '^forwarded:' "$folder/run.out"; then
    echo "the demo finished before it was killed: nothing was shown"
    exit 1
fi

# The lines that ended, against what a replay plays.
complete=$(tr -cd '\n' <"$recording" | wc -c)
header=$(grep -c '^#' "$recording")
lines=$((complete - header))
"$demo" --fast --replay "$recording" --svg "$folder/replay.svg" >"$folder/replay.out" 2>&1
status=$?
played=$(sed -n 's/^gesture:  .*, \([0-9]*\) reports over .*/\1/p' "$folder/replay.out")
if [ "$played" != "$lines" ]; then
    echo "the killed recording has $lines complete report lines; the replay played '$played':"
    cat "$folder/replay.out"
    exit 1
fi
# A kill in the middle of a frame leaves that frame unfinished, and the replay says so.
if [ "$status" -ne 0 ] && ! grep -q 'the sensor never finished' "$folder/replay.out"; then
    echo "the replay failed (status $status) for another reason:"
    cat "$folder/replay.out"
    exit 1
fi
echo "killed after $lines reports; the replay played them all (status $status)"
