#!/bin/bash
# Starts or stops a private nginx on loopback for the HTTP integration tests.
#   run_nginx.sh start DIR   creates DIR with a config, a docroot and its files, starts nginx in the
#                            foreground of a background job on a free port and waits until it accepts;
#                            DIR/port then holds the port. Without nginx on PATH (or /usr/sbin) it only
#                            creates DIR, and the tests skip.
#   run_nginx.sh stop DIR    stops that server and removes DIR.
# Installs nothing: scripts/setup brings the package.
set -eu
cmd=$1
T=$2
PATH="$PATH:/usr/sbin:/sbin"
. "$(cd "$(dirname "$0")" && pwd)/../../support/server_proc.sh"

stop() {
    stop_pidfile "$T/nginx.master"
}

if [ "$cmd" = stop ]; then
    stop
    rm -rf "$T"
    exit 0
fi

rm -rf "$T"
mkdir -p "$T/docroot/put" "$T/tmp"
chmod 755 "$T" "$T/docroot"
chmod 777 "$T/docroot/put"
printf 'hello from nginx\n' > "$T/docroot/hello.txt"
# 10 MiB of varied bytes: a body of this size crosses every buffer boundary many times.
head -c 10485760 /dev/urandom > "$T/docroot/big.bin"
i=0
: > "$T/docroot/words.txt"
while [ $i -lt 200 ]; do
    echo "line $i of a text that compresses well enough to be sent gzip'ed" >> "$T/docroot/words.txt"
    i=$((i + 1))
done
mkdir -p "$T/docroot/close"
cp "$T/docroot/words.txt" "$T/docroot/close/words.txt"
chmod 755 "$T/docroot/close"
chmod 644 "$T/docroot"/*.txt "$T/docroot/close/words.txt" "$T/docroot/big.bin"

command -v nginx >/dev/null 2>&1 || { echo "run_nginx: nginx not installed, the tests will skip"; exit 0; }

# Ports 31000-31999, starting at a spot that differs between concurrent runs; a port nginx cannot
# bind makes it exit at once, and the next one is tried.
base=$(( $$ % 1000 ))
try=0
while [ $try -lt 40 ]; do
    port=$(( 31000 + (base + try * 37) % 1000 ))
    try=$((try + 1))
    cat > "$T/nginx.conf" <<CONF
worker_processes 1;
pid nginx.pid;
error_log stderr warn;
events { worker_connections 512; }
http {
    access_log off;
    client_body_temp_path tmp/body;
    proxy_temp_path tmp/proxy;
    fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi;
    scgi_temp_path tmp/scgi;
    default_type application/octet-stream;
    types { text/plain txt; }
    gzip on;
    gzip_types text/plain;
    gzip_min_length 20;
    keepalive_requests 1000;
    server {
        listen 127.0.0.1:$port;
        root docroot;
        location = /redir { return 301 /hello.txt; }
        location = /loop { return 302 /loop; }
        location = /r302 { return 302 /hello.txt; }
        location = /r303 { return 303 /hello.txt; }
        location = /r307 { return 307 /hello.txt; }
        location = /r308 { return 308 /hello.txt; }
        # gzip'ed without chunked framing: the body ends where the server closes the connection.
        location /close/ { chunked_transfer_encoding off; }
        location /put/ { dav_methods PUT DELETE; create_full_put_path on; client_max_body_size 100m; }
    }
}
CONF
    nginx -p "$T/" -c "$T/nginx.conf" -e stderr -g 'daemon off;' < /dev/null > "$T/nginx.log" 2>&1 &
    pid=$!
    echo "$pid" > "$T/nginx.master"
    i=0
    while [ $i -lt 500 ]; do
        if accepts "$port"; then
            echo "$port" > "$T/port"
            echo "run_nginx: listening on 127.0.0.1:$port"
            exit 0
        fi
        running "$pid" || break
        sleep 0.01
        i=$((i + 1))
    done
    stop
done
echo "run_nginx: could not start nginx" >&2
cat "$T/nginx.log" >&2
exit 1
