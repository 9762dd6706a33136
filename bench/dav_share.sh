#!/bin/sh
# The WebDAV share: the serving process's "/dav" over a local-folder account
# beside apache2 mod_dav serving the same folder, in the same run on
# loopback:
#   GET of one large file (BENCH_DAV_MIB, default 1024 MiB), curl over
#   HTTP/1.1, taking turns: MB/s and ours/apache (goal >= 1.0), through
#   "/dav" and as a "/static" file stream of the local-folder account, and
#   both for the same file of a WebDAV account of ours over that apache2
#   (apache2 serving the file itself is the peer of every row)
#   PUT of one large file (BENCH_DAV_PUT_MIB, default 1024 MiB) over HTTP/1.1
#   and HTTP/2 into the local folder and through the WebDAV account, apache2
#   taking the same PUT in turns (three each): the time until the body was
#   sent and the time from then to the answer (the commit) apart, and the
#   body speed ours/apache (goal >= 0.9); the commit is reported beside it
#   PROPFIND depth 1 of a folder of BENCH_DAV_ENTRIES (default 10000) files:
#   seconds and apache/ours (goal >= 0.5)
# Each GET and PUT row prints the median and, as its spread, the lowest and
# highest ratio of a turn. BENCH_DAV_ROWS=webdav runs only the WebDAV
# account's rows (no PROPFIND), BENCH_DAV_ROWS=put only the PUT rows.
# Both servers and curl run on the same processors: BENCH_CPUS (a taskset
# list), by default the last four this script may use.
# BUILD_DIR names the build folder holding tavrin and dav_share_driver.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
tavrin="$build/tavrin"
driver="$build/dav_share_driver"
put_driver="$build/dav_put_driver"
mib=${BENCH_DAV_MIB:-1024}
put_mib=${BENCH_DAV_PUT_MIB:-1024}
entries=${BENCH_DAV_ENTRIES:-10000}
modules=/usr/lib/apache2/modules

for tool in curl taskset /usr/sbin/apache2 /usr/bin/python3; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || { echo "dav_share: $tool is missing, skipped"; exit 0; }
done
[ -f "$modules/mod_dav_fs.so" ] || { echo "dav_share: mod_dav_fs is missing, skipped"; exit 0; }
for program in "$tavrin" "$driver" "$put_driver"; do
    [ -x "$program" ] || { echo "dav_share: $program is missing, skipped"; exit 0; }
done

cpus=${BENCH_CPUS:-$(/usr/bin/python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-4:])))')}
pin="taskset -c $cpus"

work=$(mktemp -d)
chmod 755 "$work"
tavrin_pid=
apache_pid=
cleanup() {
    if [ -n "$tavrin_pid" ]; then kill "$tavrin_pid" 2>/dev/null || true; wait "$tavrin_pid" 2>/dev/null || true; fi
    if [ -n "$apache_pid" ]; then kill "$apache_pid" 2>/dev/null || true; wait "$apache_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The folder both servers serve.
mkdir -p "$work/share/many" "$work/home" "$work/apache/lock"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/share/big.bin"
/usr/bin/python3 - "$work/share/many" "$entries" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, "file %05d.txt" % i), "wb") as f:
        f.write(b"x" * (i % 100))
PY
chmod -R a+rwX "$work/share" "$work/apache"

ours_port=$(free_port)
apache_port=$(free_port)

user_lines=
[ "$(id -u)" = 0 ] && user_lines="User www-data
Group www-data"
cat > "$work/apache/httpd.conf" <<CONF
ServerRoot "$work/apache"
Listen 127.0.0.1:$apache_port
ServerName 127.0.0.1
PidFile $work/apache/apache.pid
ErrorLog $work/apache/error.log
LogLevel warn
Mutex file:$work/apache default
DefaultRuntimeDir $work/apache
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule dav_module $modules/mod_dav.so
LoadModule dav_fs_module $modules/mod_dav_fs.so
LoadModule alias_module $modules/mod_alias.so
LoadModule http2_module $modules/mod_http2.so
Protocols h2c http/1.1
LimitRequestBody 0
$user_lines
DavLockDB $work/apache/lock/DavLock
Alias /dav/local $work/share
<Directory $work/share>
  Dav On
  Require all granted
</Directory>
CONF
$pin /usr/sbin/apache2 -f "$work/apache/httpd.conf" -DFOREGROUND &
apache_pid=$!
peer="http://127.0.0.1:$apache_port/dav/local"

"$driver" "$work/home" "$work/share" "$peer/"
cat > "$work/home/config.toml" <<TOML
[webconfig]
http_port = $ours_port
https_port = $(free_port)
TOML
TAVRIN_HOME="$work/home" $pin "$tavrin" Start-Service 1 > "$work/tavrin.out" 2>&1 &
tavrin_pid=$!

i=0
until [ -s "$work/home/device_token.txt" ] && grep -q "system initialized!" "$work/tavrin.out" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 600 ] || { echo "dav_share: the service never started"; cat "$work/tavrin.out"; exit 1; }
    sleep 0.1
done
token=$(cat "$work/home/device_token.txt")
ours="http://127.0.0.1:$ours_port"
i=0
until curl -s -o /dev/null -f "$peer/big.bin" -r 0-0; do
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "dav_share: apache2 never answered"; exit 1; }
    sleep 0.1
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Large GET: "label|our URL", MB/s, runs taking turns with apache2 so that a
# busy moment falls on both; one line per row in $work/rows: the label, the
# two medians and the lowest and highest ratio of one turn.
: > "$work/rows"
large_get() {
    label=$1
    url=$2
    $pin curl -s -f -o /dev/null -u "any:$token" "$url" || { echo "dav_share: GET $label failed"; exit 1; }
    $pin curl -s -o /dev/null "$peer/big.bin"
    : > "$work/get_ours"
    : > "$work/get_peer"
    for _ in 1 2 3 4 5; do
        $pin curl -s --http1.1 -o /dev/null -u "any:$token" -w '%{speed_download}\n' "$url" >> "$work/get_ours"
        $pin curl -s --http1.1 -o /dev/null -w '%{speed_download}\n' "$peer/big.bin" >> "$work/get_peer"
    done
    spread=$(paste -d ' ' "$work/get_ours" "$work/get_peer" | awk '
        { r = $1 / $2; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r }
        END { printf "%.2f|%.2f", lo, hi }')
    echo "$label|$(median < "$work/get_ours")|$(median < "$work/get_peer")|$spread" >> "$work/rows"
}
static="$ours/static/http/127.0.0.1:$ours_port/false"
rows=${BENCH_DAV_ROWS:-all}
if [ "$rows" = all ]; then
    large_get "/dav, local folder" "$ours/dav/local/big.bin"
    large_get "/static, local folder" "$static/local/big.bin"
fi
if [ "$rows" != put ]; then
    large_get "/dav, WebDAV account" "$ours/dav/webdav/big.bin"
    large_get "/static, WebDAV account" "$static/webdav/big.bin"
fi

# Large PUT: "label|our URL|HTTP version"; apache2 takes the same PUT into
# the shared folder in turns. One line per row in $work/put_rows: the label,
# the medians of our body and commit seconds and of apache2's, and the
# lowest and highest body-speed ratio of one turn. Each side's first PUT
# creates its file; the timed ones replace it.
: > "$work/put_rows"
large_put() {
    label=$1
    url=$2
    version=$3
    name=$(basename "$url")
    $pin "$put_driver" "$url" "$put_mib" "$version" "any:$token" > /dev/null || { echo "dav_share: PUT $label failed"; exit 1; }
    $pin "$put_driver" "$peer/apache-$name" "$put_mib" "$version" > /dev/null || { echo "dav_share: PUT to apache2 failed"; exit 1; }
    : > "$work/put_ours"
    : > "$work/put_peer"
    for _ in 1 2 3; do
        $pin "$put_driver" "$url" "$put_mib" "$version" "any:$token" >> "$work/put_ours" || { echo "dav_share: PUT $label failed"; exit 1; }
        $pin "$put_driver" "$peer/apache-$name" "$put_mib" "$version" >> "$work/put_peer" || { echo "dav_share: PUT to apache2 failed"; exit 1; }
    done
    spread=$(paste -d ' ' "$work/put_ours" "$work/put_peer" | awk '
        { r = $3 / $1; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r }
        END { printf "%.2f|%.2f", lo, hi }')
    echo "$label|$(cut -d ' ' -f 1 "$work/put_ours" | median)|$(cut -d ' ' -f 2 "$work/put_ours" | median)|$(cut -d ' ' -f 1 "$work/put_peer" | median)|$(cut -d ' ' -f 2 "$work/put_peer" | median)|$spread" >> "$work/put_rows"
    rm -f "$work/share/$name" "$work/share/apache-$name"
}
for version in 1.1 2; do
    [ "$rows" = webdav ] || large_put "/dav, local folder, HTTP/$version" "$ours/dav/local/put-local.bin" "$version"
    large_put "/dav, WebDAV account, HTTP/$version" "$ours/dav/webdav/put-webdav.bin" "$version"
done

echo "processors: $cpus"
awk -F'|' -v mib="$mib" '{
    printf "GET %d MiB, %-24s ours %8.1f MB/s  apache2 %8.1f MB/s  ours/apache2 %.2f (turns %s-%s; goal >= 1.0)\n", mib, $1 ":", $2 / 1e6, $3 / 1e6, $2 / $3, $4, $5
}' "$work/rows"
awk -F'|' -v mib="$put_mib" '{
    printf "PUT %d MiB, %-34s body ours %7.2f s  apache2 %7.2f s  speed ours/apache2 %.2f (turns %s-%s; goal >= 0.9); commit ours %6.2f s  apache2 %6.2f s\n", mib, $1 ":", $2, $4, $4 / $2, $6, $7, $3, $5
}' "$work/put_rows"
[ "$rows" = all ] || exit 0

# PROPFIND depth 1: seconds per listing.
body='<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
propfind() {
    $pin curl -s -o /dev/null -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' --data "$body" \
        -w '%{time_total}\n' "$@"
}
propfind -u "any:$token" "$ours/dav/local/many/" > /dev/null
propfind "$peer/many/" > /dev/null
: > "$work/pf_ours"
: > "$work/pf_peer"
for _ in 1 2 3 4 5 6 7; do
    propfind -u "any:$token" "$ours/dav/local/many/" >> "$work/pf_ours"
    propfind "$peer/many/" >> "$work/pf_peer"
done
pf_ours=$(median < "$work/pf_ours")
pf_peer=$(median < "$work/pf_peer")

awk -v po="$pf_ours" -v pp="$pf_peer" -v n="$entries" 'BEGIN {
    printf "PROPFIND %d entries:                 ours %8.3f s     apache2 %8.3f s     apache2/ours %.2f (goal >= 0.5)\n", n, po, pp, pp / po
}'
