#!/bin/bash
# Starts or stops a private nginx on loopback serving compressed bodies for the decoding tests.
#   run_nginx_decoding.sh start DIR   makes DIR with a config and a docroot: plain files, their gzip,
#                                     zlib, raw deflate, br, zstd and "gzip, br" forms (made here with
#                                     gzip, python3's zlib, brotli and zstd), a truncated and a corrupted
#                                     gzip; starts nginx on a free port and writes it to DIR/port. Without
#                                     nginx or the compressors it only creates DIR, and the tests skip.
#   run_nginx_decoding.sh stop DIR    stops that server and removes DIR.
set -eu
cmd=$1
T=$2
PATH="$PATH:/usr/sbin:/sbin"
. "$(cd "$(dirname "$0")" && pwd)/../../support/server_proc.sh"

if [ "$cmd" = stop ]; then
    stop_pidfile "$T/nginx.master"
    rm -rf "$T"
    exit 0
fi

rm -rf "$T"
mkdir -p "$T/docroot" "$T/tmp"
for tool in nginx brotli zstd gzip python3; do
    command -v $tool >/dev/null 2>&1 || { echo "run_nginx_decoding: $tool missing, the tests will skip"; exit 0; }
done

D="$T/docroot"
mkdir -p "$D/plain" "$D/gzip" "$D/deflate" "$D/raw" "$D/br" "$D/zstd" "$D/gzip-br" "$D/bad"
: > "$D/plain/empty.txt"
printf 'a small body, decoded\n' > "$D/plain/small.txt"
# 100 MiB of numbered lines: quick to make and to compress.
if [ "$(df -Pk "$T" | awk 'NR == 2 { print $4 }')" -gt 1048576 ]; then
    seq 1 14000000 | head -c 104857600 > "$D/plain/large.txt"
fi
i=0
: > "$D/plain/words.txt"
while [ $i -lt 400 ]; do
    echo "line $i of a text nginx compresses on the fly" >> "$D/plain/words.txt"
    i=$((i + 1))
done
for f in "$D"/plain/*.txt; do
    n=$(basename "$f")
    gzip -1 -c "$f" > "$D/gzip/$n"
    brotli -q 1 -c "$f" > "$D/br/$n"
    zstd -q -1 -c "$f" > "$D/zstd/$n"
    brotli -q 1 -c "$D/gzip/$n" > "$D/gzip-br/$n"
    python3 - "$f" "$D/deflate/$n" "$D/raw/$n" <<'PY'
import sys, zlib
data = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(zlib.compress(data, 1))
c = zlib.compressobj(1, zlib.DEFLATED, -15)
open(sys.argv[3], 'wb').write(c.compress(data) + c.flush())
PY
done
python3 - "$D/gzip/words.txt" "$D/bad" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
open(sys.argv[2] + '/truncated.txt', 'wb').write(data[:len(data) - 12])
mid = len(data) // 2
for i in range(mid, mid + 8):
    data[i] ^= 0x5a
open(sys.argv[2] + '/corrupt.txt', 'wb').write(data)
PY
chmod -R a+rX "$T"

base=$(( ($$ + 500) % 1000 ))
try=0
while [ $try -lt 40 ]; do
    port=$(( 33000 + (base + try * 37) % 1000 ))
    try=$((try + 1))
    cat > "$T/nginx.conf" <<CONF
worker_processes 1;
pid nginx.pid;
error_log stderr warn;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path tmp/body;
    proxy_temp_path tmp/proxy;
    fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi;
    scgi_temp_path tmp/scgi;
    types { text/plain txt; }
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        root docroot;
        # nginx compresses these itself.
        location /plain/ { gzip on; gzip_types text/plain; gzip_min_length 20; }
        # Stored compressed: served as they are, with their coding named.
        location /gzip/ { types { } default_type text/plain; add_header Content-Encoding gzip; }
        location /deflate/ { types { } default_type text/plain; add_header Content-Encoding deflate; }
        location /raw/ { types { } default_type text/plain; add_header Content-Encoding deflate; }
        location /br/ { types { } default_type text/plain; add_header Content-Encoding br; }
        location /zstd/ { types { } default_type text/plain; add_header Content-Encoding zstd; }
        location /gzip-br/ { types { } default_type text/plain; add_header Content-Encoding "gzip, br"; }
        # For the header queries: a redirect, and a header sent twice.
        location = /redir { return 301 /twice; }
        location = /twice { add_header X-Twice first; add_header X-Twice second; return 200 "twice\n"; }
        location /bad/ { types { } default_type text/plain; add_header Content-Encoding gzip; }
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
            echo "run_nginx_decoding: listening on 127.0.0.1:$port"
            exit 0
        fi
        running "$pid" || break
        sleep 0.01
        i=$((i + 1))
    done
    stop_pidfile "$T/nginx.master"
done
echo "run_nginx_decoding: could not start nginx" >&2
cat "$T/nginx.log" >&2
exit 1
