#!/bin/bash
# Starts or stops an nginx for the profiling drivers: docroot in /dev/shm, sendfile on, long keep-alive.
#   nginx.sh start DIR   writes DIR/port once the server accepts
#   nginx.sh stop DIR
set -eu
cmd=$1
T=$2
PATH="$PATH:/usr/sbin:/sbin"
if [ "$cmd" = stop ]; then
    [ -f "$T/nginx.pid" ] && kill "$(cat "$T/nginx.pid")" 2>/dev/null || true
    sleep 0.3
    rm -rf "$T"
    exit 0
fi
mkdir -p "$T/docroot" "$T/tmp"
[ -f "$T/docroot/1g.bin" ] || head -c 1073741824 /dev/zero > "$T/docroot/1g.bin"
[ -f "$T/docroot/1k.bin" ] || head -c 1024 /dev/urandom > "$T/docroot/1k.bin"
[ -f "$T/docroot/100k.bin" ] || head -c 102400 /dev/urandom > "$T/docroot/100k.bin"
chmod -R a+rX "$T"
for try in $(seq 0 30); do
    port=$(( 32000 + ($$ + try * 53) % 900 ))
    cat > "$T/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile 8192;
pid nginx.pid;
error_log stderr warn;
events { worker_connections 4096; use epoll; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    client_body_temp_path tmp/body; proxy_temp_path tmp/proxy; fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;
    default_type application/octet-stream;
    server { listen 127.0.0.1:$port backlog=4096; root docroot; }
}
CONF
    nginx -p "$T/" -c "$T/nginx.conf" -e stderr -g 'daemon on;' 2>"$T/err" || { sleep 0.1; continue; }
    for i in $(seq 100); do
        if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then echo $port > "$T/port"; exit 0; fi
        sleep 0.01
    done
done
echo "nginx did not start" >&2
exit 1
