#!/bin/sh
# Static file serving: the web front of the serving process beside nginx,
# both serving the same folder in the same run on loopback.
#   small files (4 KiB): h2load over h2c (prior knowledge), wrk over HTTP/1.1
#     (h2load --h1 where wrk is not installed)
#   large file (256 MiB): curl downloads over HTTP/1.1, taking turns
# Prints both results and ours/nginx (above 1: we are faster). Both servers
# run on the same half of the processors, the load generators on the other
# (bench/lib/cpu_split.sh).
# BUILD_DIR names the build folder holding the tavrin executable.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/cpu_split.sh"
split_cpus
build=${BUILD_DIR:-$here/../build}
tavrin="$build/tavrin"
duration=${BENCH_SECONDS:-10}
# Each small-file figure: rounds of two seconds, as many as fit the duration.
round=2
rounds=$(( duration / round > 0 ? duration / round : 1 ))
threads=${BENCH_THREADS:-2}

for tool in nginx h2load curl; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
        echo "static_files: $tool is missing, skipped"; exit 0; }
done
[ -x "$tavrin" ] || { echo "static_files: $tavrin is missing, skipped"; exit 0; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
tavrin_pid=
nginx_pid=
cleanup() {
    if [ -n "$tavrin_pid" ]; then kill "$tavrin_pid" 2>/dev/null || true; wait "$tavrin_pid" 2>/dev/null || true; fi
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {
    i=0
    until curl -s -o /dev/null "$1"; do
        i=$((i + 1))
        [ $i -lt 300 ] || { echo "static_files: $1 never answered"; exit 1; }
        sleep 0.1
    done
}

# The folder both servers serve.
mkdir -p "$work/www/small" "$work/home" "$work/nginx/tmp"
i=0
while [ $i -lt 100 ]; do
    head -c 4096 /dev/urandom > "$work/www/small/f$i.bin"
    i=$((i + 1))
done
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
chmod -R a+rX "$work"

ours_port=$(free_port)
nginx_h1_port=$(free_port)
nginx_h2_port=$(free_port)

cat > "$work/home/config.toml" <<TOML
[webconfig]
www_root = "$work/www"
http_port = $ours_port
https_port = $(free_port)
TOML
TAVRIN_HOME="$work/home" $server_pin "$tavrin" Start-Service 1 > "$work/tavrin.out" 2>&1 &
tavrin_pid=$!

# nginx speaks h2c only on a port of its own; ours serves both on one. It
# runs one worker per processor it is pinned to, as ours does ("auto" counts
# every processor of the machine).
nginx_workers=$(${server_pin:-env} /usr/bin/python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
user_line=
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes $nginx_workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 100000000;
    sendfile on;
    tcp_nopush on;
    default_type application/octet-stream;
    client_body_temp_path $work/nginx/tmp;
    proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp;
    uwsgi_temp_path $work/nginx/tmp;
    scgi_temp_path $work/nginx/tmp;
    server { listen 127.0.0.1:$nginx_h1_port; root $work/www; }
    server { listen 127.0.0.1:$nginx_h2_port http2; root $work/www; }
}
CONF
$server_pin "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

wait_for "http://127.0.0.1:$ours_port/small/f0.bin"
wait_for "http://127.0.0.1:$nginx_h1_port/small/f0.bin"

small=/small/f7.bin

h2load_rate() {
    $client_pin h2load -D "$round" -c 32 -m 10 -t "$threads" "$1" 2>/dev/null |
        awk '/^finished in/ { gsub(",", "", $4); print $4 }'
}

wrk_rate() {
    $client_pin wrk -t "$threads" -c 64 -d "${round}s" "$1" 2>/dev/null | awk '/^Requests\/sec:/ { print $2 }'
}

# The same load over HTTP/1.1 from h2load: 64 connections, one request in
# flight on each.
h1_rate() {
    $client_pin h2load --h1 -D "$round" -c 64 -m 1 -t "$threads" "$1" 2>/dev/null |
        awk '/^finished in/ { gsub(",", "", $4); print $4 }'
}

# Request rates "ours peer" of one load generator (h2load_rate or wrk_rate):
# the duration is cut into rounds taking turns between the two servers, each
# figure the median of its rounds, so that a busy moment of the machine does
# not fall on one server only.
small_rates() {
    $1 "$2" > /dev/null
    $1 "$3" > /dev/null
    i=0
    while [ $i -lt "$rounds" ]; do
        echo "$($1 "$2") $($1 "$3")"
        i=$((i + 1))
    done | /usr/bin/python3 -c '
import statistics, sys
runs = [line.split() for line in sys.stdin if len(line.split()) == 2]
print(" ".join("%.1f" % statistics.median(float(r[i]) for r in runs) for i in (0, 1)) if runs else "0 0")'
}

# Download speeds of the large file in MB/s, "ours peer": eight runs taking
# turns between the two servers and the median of each, so that a busy moment
# of the machine does not fall on one server only.
large_speeds() {
    curl -s -o /dev/null "$1"
    curl -s -o /dev/null "$2"
    for _ in 1 2 3 4 5 6 7 8; do
        a=$($client_pin curl -s --http1.1 -o /dev/null -w '%{speed_download}' "$1")
        b=$($client_pin curl -s --http1.1 -o /dev/null -w '%{speed_download}' "$2")
        echo "$a $b"
    done | /usr/bin/python3 -c '
import statistics, sys
runs = [line.split() for line in sys.stdin]
print(" ".join("%.1f" % (statistics.median(float(r[i]) for r in runs) / 1e6) for i in (0, 1)))'
}

report() {
    awk -v name="$1" -v unit="$2" -v ours="$3" -v peer="$4" 'BEGIN {
        ratio = (peer > 0) ? ours / peer : 0
        printf "%-34s ours %10.1f %s  nginx %10.1f %s  ratio %.2f\n", name, ours, unit, peer, unit, ratio
    }'
}

rates=$(small_rates h2load_rate "http://127.0.0.1:$ours_port$small" "http://127.0.0.1:$nginx_h2_port$small")
report "4 KiB files, h2c (h2load)" "req/s" "${rates% *}" "${rates#* }"

if command -v wrk >/dev/null 2>&1; then h1_tool=wrk; else h1_tool=h1; fi
rates=$(small_rates ${h1_tool}_rate "http://127.0.0.1:$ours_port$small" "http://127.0.0.1:$nginx_h1_port$small")
report "4 KiB files, HTTP/1.1 ($([ $h1_tool = wrk ] && echo wrk || echo h2load --h1))" "req/s" "${rates% *}" "${rates#* }"

speeds=$(large_speeds "http://127.0.0.1:$ours_port/big.bin" "http://127.0.0.1:$nginx_h1_port/big.bin")
ours=${speeds% *}
peer=${speeds#* }
report "256 MiB file, HTTP/1.1 (curl)" "MB/s" "${ours:-0}" "${peer:-0}"
