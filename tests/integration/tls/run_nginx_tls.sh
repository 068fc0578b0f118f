#!/bin/bash
# Starts or stops a private nginx with TLS listeners on loopback for the TLS integration tests.
#   run_nginx_tls.sh start DIR   makes a throwaway CA and certificates (mkcerts.sh) in DIR/certs, a
#                                docroot, and starts nginx on a free base port P; DIR/port holds P:
#                                  P    the main server (127.0.0.1 and [::1]) for localhost/127.0.0.1/::1,
#                                       asking for an optional client certificate
#                                  P+1  a certificate for another name
#                                  P+2  an expired certificate
#                                  P+3  TLS 1.2 only
#                                  P+4  a certificate without subjectAltName (common name localhost)
#                                  P+5  the main certificate with a stapled OCSP response
#                                  P+6  plain HTTP behind a PROXY protocol line (also on the Unix
#                                       socket DIR/pp.sock), answering with what the line said
#                                  P+7  the same over TLS
#                                It also starts the scripted TLS server (tls_peer.py) with the same
#                                certificates; DIR/peer_ports lists its listeners.
#                                Without nginx or openssl it only creates DIR, and the tests skip.
#   run_nginx_tls.sh stop DIR    stops that server and removes DIR.
set -eu
cmd=$1
T=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
PATH="$PATH:/usr/sbin:/sbin"
. "$here/../../support/server_proc.sh"

if [ "$cmd" = stop ]; then
    stop_pidfile "$T/peer.pid"
    stop_pidfile "$T/nginx.master"
    rm -rf "$T"
    exit 0
fi

rm -rf "$T"
mkdir -p "$T/docroot" "$T/tmp"
chmod 755 "$T" "$T/docroot"
printf 'hello over tls\n' > "$T/docroot/hello.txt"
head -c 4194304 /dev/urandom > "$T/docroot/big.bin"
chmod 644 "$T/docroot"/*
command -v nginx >/dev/null 2>&1 || { echo "run_nginx_tls: nginx not installed, the tests will skip"; exit 0; }
command -v openssl >/dev/null 2>&1 || { echo "run_nginx_tls: openssl not installed, the tests will skip"; exit 0; }
bash "$here/mkcerts.sh" "$T/certs"
C="$T/certs"
listen6=""
grep -q '^00000000000000000000000000000001 ' /proc/net/if_inet6 2>/dev/null && : > "$T/ipv6"

# The scripted server; the tests that need it skip when it did not come up.
start_peer() {
    /usr/bin/python3 "$here/tls_peer.py" "$T" "$C" < /dev/null > "$T/peer.log" 2>&1 &
    echo $! > "$T/peer.pid"
    local i=0
    while [ $i -lt 500 ] && [ ! -f "$T/peer_ports" ]; do
        running "$(cat "$T/peer.pid")" || { echo "run_nginx_tls: the scripted TLS server failed" >&2; cat "$T/peer.log" >&2; return 0; }
        sleep 0.01
        i=$((i + 1))
    done
}

base=$(( ($$ * 7) % 900 ))
try=0
while [ $try -lt 40 ]; do
    port=$(( 31000 + (base + try * 53) % 990 ))
    try=$((try + 1))
    listen6=""
    [ ! -f "$T/ipv6" ] || listen6="listen [::1]:$port ssl;"
    # A socket path must fit a socket address.
    listen_unix=""
    [ ${#T} -gt 90 ] || listen_unix="listen unix:$T/pp.sock proxy_protocol;"
    rm -f "$T/pp.sock"
    cat > "$T/nginx.conf" <<CONF
worker_processes 1;
pid nginx.pid;
error_log stderr warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path tmp/body;
    proxy_temp_path tmp/proxy;
    fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi;
    scgi_temp_path tmp/scgi;
    default_type application/octet-stream;
    types { text/plain txt; }
    keepalive_requests 1000;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $C/server.pem;
    ssl_certificate_key $C/server.key;
    root docroot;
    server {
        listen 127.0.0.1:$port ssl;
        $listen6
        ssl_client_certificate $C/ca.pem;
        ssl_verify_client optional;
        ssl_verify_depth 2;
        location = /hsts { default_type text/plain; add_header Strict-Transport-Security "max-age=3600; includeSubDomains" always; return 200 "hsts\n"; }
        location = /hsts-off { default_type text/plain; add_header Strict-Transport-Security "max-age=0" always; return 200 "off\n"; }
        location = /client-cert { default_type text/plain; return 200 "verify=\$ssl_client_verify dn=\$ssl_client_s_dn\n"; }
        location = /need-cert {
            default_type text/plain;
            if (\$ssl_client_verify != SUCCESS) { return 403 "no certificate\n"; }
            return 200 "welcome \$ssl_client_s_dn\n";
        }
        location = /proto { default_type text/plain; return 200 "\$ssl_protocol \$ssl_cipher\n"; }
    }
    server {
        listen 127.0.0.1:$((port + 1)) ssl;
        ssl_certificate $C/wrongname.pem;
        ssl_certificate_key $C/wrongname.key;
    }
    server {
        listen 127.0.0.1:$((port + 2)) ssl;
        ssl_certificate $C/expired.pem;
        ssl_certificate_key $C/expired.key;
    }
    server {
        listen 127.0.0.1:$((port + 3)) ssl;
        ssl_protocols TLSv1.2;
        location = /proto { default_type text/plain; return 200 "\$ssl_protocol \$ssl_cipher\n"; }
    }
    server {
        listen 127.0.0.1:$((port + 4)) ssl;
        ssl_certificate $C/cnonly.pem;
        ssl_certificate_key $C/cnonly.key;
    }
    server {
        listen 127.0.0.1:$((port + 5)) ssl;
        ssl_stapling on;
        ssl_stapling_file $C/ocsp.der;
    }
    server {
        listen 127.0.0.1:$((port + 6)) proxy_protocol;
        $listen_unix
        listen 127.0.0.1:$((port + 7)) ssl proxy_protocol;
        location = /pp { default_type text/plain; return 200 "proxy_addr=\$proxy_protocol_addr proxy_port=\$proxy_protocol_port\n"; }
    }
}
CONF
    rm -f "$T/nginx.pid"
    nginx -p "$T/" -c "$T/nginx.conf" -e stderr -g 'daemon off;' < /dev/null > "$T/nginx.log" 2>&1 &
    pid=$!
    echo "$pid" > "$T/nginx.master"
    i=0
    while [ $i -lt 500 ]; do
        # nginx writes its pid file once it holds every listener: only then is it this server that
        # answers on the ports.
        if [ -s "$T/nginx.pid" ] && accepts "$port" && accepts $((port + 7)); then
            echo "$port" > "$T/port"
            echo "run_nginx_tls: listening on 127.0.0.1:$port..$((port + 7))"
            start_peer
            exit 0
        fi
        running "$pid" || break
        sleep 0.01
        i=$((i + 1))
    done
    stop_pidfile "$T/nginx.master"
done
echo "run_nginx_tls: could not start nginx" >&2
cat "$T/nginx.log" >&2
exit 1
