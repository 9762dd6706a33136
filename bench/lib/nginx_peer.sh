# Sourced by the benchmark scripts: starts nginx as the peer, serving
# "$work/www" on a free loopback port, with its temporary folders in "$work".
# Sets nginx_pid (for the caller's clean-up) and port; returns once nginx
# answers.
# Usage: start_nginx_peer <script name> <worker processes> <worker connections>
#
# prepare_nginx_bench <script name> <driver>: exits with "skipped" when curl,
# nginx or the driver is missing; otherwise sets nginx_bin, makes the work
# folder "$work" with "$work/www" and removes both (and stops nginx) on exit.
prepare_nginx_bench() {
    command -v curl >/dev/null 2>&1 || { echo "$1: curl is missing, skipped"; exit 0; }
    nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
    [ -x "$nginx_bin" ] || { echo "$1: nginx is missing, skipped"; exit 0; }
    [ -x "$2" ] || { echo "$1: $2 is missing, skipped"; exit 0; }
    work=$(mktemp -d)
    nginx_pid=
    trap nginx_bench_cleanup EXIT INT TERM
    mkdir -p "$work/www"
    chmod 755 "$work" "$work/www"
}

nginx_bench_cleanup() {
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}

start_nginx_peer() {
    port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir -p "$work/tmp"
    cat > "$work/nginx.conf" <<CONF
worker_processes $2;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections $3; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $work/tmp/body;
    proxy_temp_path $work/tmp/proxy;
    fastcgi_temp_path $work/tmp/fastcgi;
    uwsgi_temp_path $work/tmp/uwsgi;
    scgi_temp_path $work/tmp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
CONF
    "$nginx_bin" -c "$work/nginx.conf" -e "$work/error.log" &
    nginx_pid=$!
    tries=0
    until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || { echo "$1: nginx never answered"; cat "$work/error.log"; exit 1; }
        sleep 0.1
    done
}
