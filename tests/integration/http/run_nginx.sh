#!/bin/bash
# Starts or stops a private nginx on loopback for the HTTP integration tests.
#   run_nginx.sh start DIR   creates DIR with a config, a docroot and its files, starts nginx in the
#                            foreground of a background job on a free port and waits until it accepts;
#                            DIR/port then holds the port. Without nginx on PATH (or /usr/sbin) it only
#                            creates DIR, and the tests skip.
#                            The same server also listens on [::1] (when loopback has IPv6; DIR/ipv6 then
#                            exists) and on the Unix socket named in DIR/unix_path. A second server on
#                            127.0.0.2 with the same port closes every connection after 5 requests.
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
    # A socket directory of its own when DIR is too deep for a socket path.
    if [ -f "$T/unix_path" ]; then
        d=$(dirname "$(cat "$T/unix_path")")
        case "$d" in "$T") ;; *) rm -rf "$d" ;; esac
    fi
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

# Sizes around the buffer boundaries, each of varied bytes: 0, 1, 1023, 1024, 65535, 65536, 1 MiB + 1 and
# 100 MiB (the small ones are the starts of the largest). zeros.bin is a sparse 1 GiB of zeros, cheap to
# make and for nginx to send; it is left out when the disk has less than that free.
mkdir -p "$T/docroot/ladder"
free_kib() { df -Pk "$T" | awk 'NR == 2 { print $4 }'; }
if [ "$(free_kib)" -gt 262144 ]; then
    head -c 104857600 /dev/urandom > "$T/docroot/ladder/104857600.bin"
    for n in 0 1 1023 1024 65535 65536 1048577; do
        head -c $n "$T/docroot/ladder/104857600.bin" > "$T/docroot/ladder/$n.bin"
    done
fi
if [ "$(free_kib)" -gt 1114112 ]; then
    truncate -s 1073741824 "$T/docroot/ladder/zeros.bin"
fi
chmod 755 "$T/docroot/ladder"
chmod 644 "$T/docroot/ladder"/* 2>/dev/null || true

# Static files for range and time condition requests: 100 bytes with a known modification time.
mkdir -p "$T/docroot/static"
printf '0123456789%.0s' 1 2 3 4 5 6 7 8 9 10 > "$T/docroot/static/hundred.txt"
touch -d '2020-06-15 12:00:00 UTC' "$T/docroot/static/hundred.txt"
# The same file where nginx answers If-Modified-Since with 304 only for the exact time.
mkdir -p "$T/docroot/exact"
cp -p "$T/docroot/static/hundred.txt" "$T/docroot/exact/hundred.txt"
chmod 755 "$T/docroot/static" "$T/docroot/exact"
chmod 644 "$T/docroot/static/hundred.txt" "$T/docroot/exact/hundred.txt"

# The Unix socket goes next to the config unless that path is too long for a socket address.
unix_path="$T/nginx.sock"
if [ ${#unix_path} -gt 100 ]; then
    unix_path="$(mktemp -d /tmp/telk-nginx.XXXXXX)/nginx.sock"
fi
echo "$unix_path" > "$T/unix_path"
if grep -q '^00000000000000000000000000000001 ' /proc/net/if_inet6 2>/dev/null; then
    : > "$T/ipv6"
fi

# Locations both servers have: what nginx saw of the request, one value per line.
cat > "$T/echo.conf" <<'CONF'
location = /echo {
    default_type text/plain;
    return 200 "request=$request\nhost=$http_host\nua=$http_user_agent\naccept=$http_accept\nreferer=$http_referer\nrange=$http_range\ncustom=$http_x_custom\nempty=$http_x_empty\nims=$http_if_modified_since\nauth=$http_authorization\ncookie=$http_cookie\nproxy=$http_x_proxy\npconn=$http_proxy_connection\n";
}
location = /echo-body {
    client_max_body_size 100m;
    default_type text/plain;
    return 200 "request=$request\nclen=$http_content_length\ncrange=$http_content_range\nte=$http_transfer_encoding\nexpect=$http_expect\nctype=$http_content_type\n";
}
CONF

command -v nginx >/dev/null 2>&1 || { echo "run_nginx: nginx not installed, the tests will skip"; exit 0; }

# Ports 31000-31999, starting at a spot that differs between concurrent runs; a port nginx cannot
# bind makes it exit at once, and the next one is tried.
base=$(( $$ % 1000 ))
try=0
while [ $try -lt 40 ]; do
    port=$(( 31000 + (base + try * 37) % 1000 ))
    try=$((try + 1))
    listen6=""
    [ ! -f "$T/ipv6" ] || listen6="listen [::1]:$port;"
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
        # Echoes the method, the X-Test header and the User-Agent of the request.
        location = /tool-echo { default_type text/plain; return 200 "\$request_method|\$http_x_test|\$http_user_agent\\n"; }
        $listen6
        listen unix:$unix_path;
        include echo.conf;
        location /ladder/ { sendfile on; }
        location /static/ { if_modified_since before; }
        location = /hop2 { return 302 /redir; }
        location = /to-file { return 302 file:///etc/hostname; }
        # The connection is closed when idle for more than 200 ms after this request.
        location = /brief-keepalive { keepalive_timeout 200ms; return 200 "brief\n"; }
        # /put-30N/NAME redirects a PUT to /put/NAME, so that each test process writes a file of its own.
        location ~ ^/put-307/(.+)\$ { client_max_body_size 100m; return 307 /put/\$1; }
        location ~ ^/put-308/(.+)\$ { client_max_body_size 100m; return 308 /put/\$1; }
        # A relative Location: the library resolves it, and a user Host header does not change it.
        location = /to-echo { absolute_redirect off; return 302 /echo; }
        location = /hop-echo { return 302 /to-echo; }
        location = /to-other-host { return 302 http://127.0.0.2:$port/echo; }
        location = /to-ipv6 { return 302 http://[::1]:$port/echo; }
    }
    # Another host for redirects, and a server that closes each connection after its 5th request.
    server {
        listen 127.0.0.2:$port;
        root docroot;
        keepalive_requests 5;
        include echo.conf;
    }
}
CONF
    rm -f "$unix_path"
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
