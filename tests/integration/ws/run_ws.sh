#!/bin/bash
# Starts or stops the WebSocket peers for the integration tests.
#   run_ws.sh start DIR   starts ws_peer.py (DIR/ports: "ECHO SCRIPTED") and a private nginx with TLS on
#                         a free port (DIR/port) whose /ws location proxies to the echo server, with a
#                         throwaway CA in DIR/certs. Without nginx or openssl only the peers run; without
#                         the websockets package nothing does and the tests skip.
#   run_ws.sh stop DIR    stops them and removes DIR.
set -eu
cmd=$1
T=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
PATH="$PATH:/usr/sbin:/sbin"
. "$here/../../support/server_proc.sh"

if [ "$cmd" = stop ]; then
    stop_pidfile "$T/nginx.master"
    stop_pidfile "$T/peer.pid"
    rm -rf "$T"
    exit 0
fi

rm -rf "$T"
mkdir -p "$T/tmp"
/usr/bin/python3 -c 'import websockets' 2>/dev/null || { echo "run_ws: python3-websockets missing, the tests will skip"; exit 0; }
/usr/bin/python3 "$here/ws_peer.py" "$T" < /dev/null > "$T/peer.log" 2>&1 &
echo $! > "$T/peer.pid"
i=0
while [ $i -lt 500 ] && [ ! -f "$T/ports" ]; do
    running "$(cat "$T/peer.pid")" || { echo "run_ws: ws_peer.py failed" >&2; cat "$T/peer.log" >&2; exit 1; }
    sleep 0.01
    i=$((i + 1))
done
[ -f "$T/ports" ] || { echo "run_ws: ws_peer.py did not come up" >&2; exit 1; }
read -r echo_port _ < "$T/ports"

command -v nginx >/dev/null 2>&1 || { echo "run_ws: nginx not installed, the wss tests will skip"; exit 0; }
command -v openssl >/dev/null 2>&1 || { echo "run_ws: openssl not installed, the wss tests will skip"; exit 0; }
bash "$here/../tls/mkcerts.sh" "$T/certs" > /dev/null
C="$T/certs"
base=$(( ($$ * 11) % 900 ))
try=0
while [ $try -lt 40 ]; do
    port=$(( 31000 + (base + try * 47) % 990 ))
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
    map \$http_upgrade \$conn_upgrade { default upgrade; '' close; }
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $C/server.pem;
        ssl_certificate_key $C/server.key;
        location /ws {
            proxy_pass http://127.0.0.1:$echo_port;
            proxy_http_version 1.1;
            proxy_set_header Upgrade \$http_upgrade;
            proxy_set_header Connection \$conn_upgrade;
            proxy_read_timeout 30s;
        }
    }
}
CONF
    rm -f "$T/nginx.pid"
    nginx -p "$T/" -c "$T/nginx.conf" -e stderr -g 'daemon off;' < /dev/null > "$T/nginx.log" 2>&1 &
    pid=$!
    echo "$pid" > "$T/nginx.master"
    i=0
    while [ $i -lt 500 ]; do
        if [ -s "$T/nginx.pid" ] && accepts "$port"; then
            echo "$port" > "$T/port"
            echo "run_ws: peers on $(cat "$T/ports"), nginx TLS on $port"
            exit 0
        fi
        running "$pid" || break
        sleep 0.01
        i=$((i + 1))
    done
    stop_pidfile "$T/nginx.master"
done
echo "run_ws: could not start nginx" >&2
cat "$T/nginx.log" >&2
exit 1
