# Sourced by the benchmark scripts: starts nginx as the peer, serving
# "$work/www" on a free loopback port, with its temporary folders in "$work".
# Sets nginx_pid (for the caller's clean-up) and port; returns once nginx
# answers.
# Usage: start_nginx_peer <script name> <worker processes> <worker connections>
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
