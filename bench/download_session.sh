#!/bin/sh
# Reads through download sessions from a local nginx on loopback, beside
# curl in the same run: one 2 GiB file read sequentially with 128 KiB reads
# against `curl -o /dev/null` (throughput ratio, goal >= 0.9; time to first
# byte, goal within 2x of curl's; peak resident memory, goal < 256 MiB),
# then 8 readers of 8 different files against 8 parallel curls (aggregate
# throughput ratio, goal >= 0.9; our peak memory beyond the block caches the
# settings allow, goal <= 16 MiB per reader; memory back near its idle
# figure within 10 s of the readers' stop). BENCH_EIGHT_ONLY=1 runs only
# the eight readers; TAVRIN_BENCH_POOL_MB sets our block caches' size.
# The first byte is the end of the first 128 KiB read of a file, against
# curl's time for the same range. The goal is judged for a running
# service, whose HTTP client has been used (curl's clock too starts after
# its library's set-up); it is also shown for a fresh process that
# starts as the service does and reads at once, its start-up work still
# going on beside the read, and with nothing started before the read.
# BUILD_DIR names the build folder holding download_session_driver.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/nginx_peer.sh"
build=${BUILD_DIR:-$here/../build}
driver="$build/download_session_driver"
big=${BENCH_BIG_BYTES:-2147483648}
each=${BENCH_EACH_BYTES:-268435456}

prepare_nginx_bench download_session "$driver"
# Sparse files: the disk is not what is measured.
truncate -s "$big" "$work/www/big.bin"
i=0
while [ $i -lt 8 ]; do truncate -s "$each" "$work/www/f$i.bin"; i=$((i + 1)); done
chmod 644 "$work"/www/*.bin
start_nginx_peer download_session 2 256
base="http://127.0.0.1:$port"

# One single-reader run of the driver (its JSON report in $1, further
# variables before the driver in $2...). Our reader opens two connections
# (the storage's two download threads), and whether the two nginx workers
# share them or one serves both makes a large difference: the count of
# workers seen serving us is kept in $1.workers (0 when ss cannot tell).
run_one_reader() {
    out=$1
    shift
    env TAVRIN_HOME="$work/home" TAVRIN_BENCH_DOWNLOAD_URL="$base/big.bin#$big" "$@" "$driver" \
        --benchmark_filter=OneReader --benchmark_format=json --benchmark_out="$out" \
        --benchmark_out_format=json >/dev/null &
    reader=$!
    sleep 0.3
    ss -tnpH state established "( sport = :$port )" 2>/dev/null | grep -o 'pid=[0-9]*' | sort -u | wc -l \
        > "$out.workers" || echo 0 > "$out.workers"
    wait "$reader"
}

# The single-reader runs take turns with curl (BENCH_TURNS each, medians
# reported), so that a busy moment of the shared machine does not fall on
# one side only.
turns=${BENCH_TURNS:-5}
[ -z "${BENCH_EIGHT_ONLY:-}" ] || turns=0
t=0
: > "$work/curl_one.txt"
# Untimed: the first read of the sparse file fills the page cache, for
# whichever side would come first.
curl -s -o /dev/null "$base/big.bin"
while [ $t -lt "$turns" ]; do
    curl -s -o /dev/null -w '%{speed_download} %{time_starttransfer}' "$base/big.bin" >> "$work/curl_one.txt"
    # Our first byte reaches the reader with its first 128 KiB read: curl's
    # time for the same first 128 KiB is the like-for-like figure.
    curl -s -o /dev/null -r 0-131071 -w ' %{time_total}\n' "$base/big.bin" >> "$work/curl_one.txt"
    run_one_reader "$work/one.$t.json"
    run_one_reader "$work/warm.$t.json" TAVRIN_BENCH_WARM=1
    t=$((t + 1))
done
if [ "$turns" -gt 0 ]; then
    TAVRIN_HOME="$work/home" TAVRIN_BENCH_COLD=1 TAVRIN_BENCH_DOWNLOAD_URL="$base/big.bin#$big" "$driver" \
        --benchmark_filter=OneReader --benchmark_format=json --benchmark_out="$work/cold.json" \
        --benchmark_out_format=json >/dev/null
fi

# Eight readers at once: eight parallel curls against our eight readers,
# BENCH_EIGHT_TURNS turns, the side that goes first alternating, after an
# untimed read of every file has filled the page cache.
eight_curls() {
    start=$(date +%s.%N)
    i=0
    pids=
    while [ $i -lt 8 ]; do curl -s -o /dev/null "$base/f$i.bin" & pids="$pids $!"; i=$((i + 1)); done
    for p in $pids; do wait "$p"; done
    end=$(date +%s.%N)
    /usr/bin/python3 -c "print(8 * $each / ($end - $start))" >> "$work/curl_eight.txt"
}
urls=
i=0
while [ $i -lt 8 ]; do
    urls="$urls $base/f$i.bin#$each"
    curl -s -o /dev/null "$base/f$i.bin"
    i=$((i + 1))
done
eight_ours() {
    TAVRIN_HOME="$work/home" TAVRIN_BENCH_DOWNLOAD_URLS="$urls" "$driver" \
        --benchmark_filter=EightReaders --benchmark_format=json --benchmark_out="$work/eight.$1.json" \
        --benchmark_out_format=json >/dev/null
}
eight_turns=${BENCH_EIGHT_TURNS:-3}
: > "$work/curl_eight.txt"
t=0
while [ $t -lt "$eight_turns" ]; do
    if [ $((t % 2)) -eq 0 ]; then eight_curls; eight_ours $t; else eight_ours $t; eight_curls; fi
    t=$((t + 1))
done

/usr/bin/python3 - "$work" "$turns" "$eight_turns" <<'PY'
import json, os, statistics, sys
work, turns, eight_turns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def result(path):
    report = json.load(open(path))
    runs = [b for b in report["benchmarks"] if b.get("run_type") == "iteration"]
    if not runs or runs[0].get("error_occurred"):
        sys.exit("download_session: our reader failed: " + "; ".join(b.get("error_message", "") for b in runs))
    return runs[0]
med = statistics.median
mib = 1024 * 1024
eights = [result(f"{work}/eight.{t}.json") for t in range(eight_turns)]
curl_eights = [float(line) for line in open(f"{work}/curl_eight.txt") if line.strip()]
if turns > 0:
    ones = [result(f"{work}/one.{t}.json") for t in range(turns)]
    warms = [result(f"{work}/warm.{t}.json") for t in range(turns)]
    workers = [int(open(f"{work}/{kind}.{t}.json.workers").read().split()[0] or 0)
               for kind in ("one", "warm") for t in range(turns)]
    cold = result(f"{work}/cold.json")
    curls = [[float(x) for x in line.split()] for line in open(f"{work}/curl_one.txt") if line.strip()]
    speed = med(r["bytes_per_second"] for r in ones + warms)
    first = med(r["first_byte_ms"] for r in ones)
    warm_first = med(r["first_byte_ms"] for r in warms)
    rss = max(r["peak_rss_mib"] for r in ones + warms)
    curl_speed = med(c[0] for c in curls)
    curl_first = med(c[1] for c in curls) * 1000
    curl_first_read = med(c[2] for c in curls) * 1000
    print(f"({turns} turns each, medians)")
    print(f"one reader, 128 KiB reads: {speed / mib:.0f} MiB/s, curl {curl_speed / mib:.0f} MiB/s, "
          f"ratio {speed / curl_speed:.2f} (goal >= 0.9); ours per run "
          + " ".join(f"{r['bytes_per_second'] / mib:.0f}" for r in ones + warms)
          + ", curl per run " + " ".join(f"{c[0] / mib:.0f}" for c in curls))
    for count in sorted(set(workers)):
        if count == 0:
            continue
        speeds = [r["bytes_per_second"] for r, w in zip(ones + warms, workers) if w == count]
        print(f"  runs whose connections {'one nginx worker served' if count == 1 else f'{count} nginx workers shared'}: "
              f"{len(speeds)}, median {med(speeds) / mib:.0f} MiB/s, ratio {med(speeds) / curl_speed:.2f}")
    print(f"first byte (first 128 KiB read): {warm_first:.1f} ms with the service running, curl "
          f"{curl_first_read:.1f} ms for the same range, ratio {warm_first / curl_first_read:.2f} (goal within 2x); "
          f"curl's first byte {curl_first:.1f} ms")
    print(f"  in a fresh process reading at once: {first:.1f} ms, ratio {first / curl_first_read:.2f}; "
          f"{cold['first_byte_ms']:.1f} ms when the read itself starts the HTTP engine")
    print(f"peak memory, one reader: {rss:.0f} MiB at most (goal < 256)")
eight_speed, curl_eight = med(r["bytes_per_second"] for r in eights), med(curl_eights)
print(f"eight readers ({eight_turns} turns, the first side alternating, medians): {eight_speed / mib:.0f} MiB/s, "
      f"eight curls {curl_eight / mib:.0f} MiB/s, ratio {eight_speed / curl_eight:.2f} (goal >= 0.9); ratio per turn "
      + " ".join(f"{r['bytes_per_second'] / c:.2f}" for r, c in zip(eights, curl_eights)))
# The block caches the settings allow: 128 MiB per open file by default.
allowed = 8 * int(os.environ.get("TAVRIN_BENCH_POOL_MB", "128"))
peak = max(r["peak_rss_mib"] for r in eights)
idle = med(r["idle_rss_mib"] for r in eights)
beyond = peak - idle - allowed
print(f"eight readers' memory: peak {peak:.0f} MiB, idle {idle:.0f} MiB, beyond the block caches "
      f"({allowed} MiB) {beyond:.0f} MiB, {beyond / 8:.1f} MiB per reader (goal <= 16)")
after = [med(r[f"rss_after_{s}s_mib"] for r in eights) for s in range(1, 11)]
backs = [r["back_to_idle_s"] for r in eights]
print("  after the readers stop, MiB at each second: " + " ".join(f"{m:.0f}" for m in after)
      + "; back within 16 MiB of idle after " + ", ".join("never" if b < 0 else f"{b:.0f} s" for b in backs)
      + " (goal within 10 s)")
PY
