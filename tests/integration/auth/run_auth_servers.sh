#!/bin/bash
# Starts or stops the servers of the authentication tests:
#   nginx with auth_basic on /basic/ (DIR/nginx/port),
#   lighttpd with mod_auth Digest (MD5 and SHA-256) on /digest/ (DIR/lighttpd/port),
#   the scripted server auth_server.py (DIR/scripted/port).
#   run_auth_servers.sh start DIR   creates DIR and starts what is installed; a server that is missing
#                                   leaves its port file out, and its tests skip.
#   run_auth_servers.sh stop DIR    stops them and removes DIR.
# The user is telkuser, the password telkpass, everywhere.
set -eu
cmd=$1
T=$2
here=$(cd "$(dirname "$0")" && pwd)
PATH="$PATH:/usr/sbin:/sbin"
. "$here/../../support/server_proc.sh"

for p in "$T/nginx/pid" "$T/lighttpd/pid" "$T/scripted/pid"; do
    stop_pidfile "$p"
done
rm -rf "$T"
[ "$cmd" = stop ] && exit 0
mkdir -p "$T/nginx/docroot/basic" "$T/nginx/tmp" "$T/lighttpd/docroot/digest" "$T/scripted"
chmod 755 "$T" "$T/nginx" "$T/nginx/docroot" "$T/nginx/docroot/basic" "$T/lighttpd" \
    "$T/lighttpd/docroot" "$T/lighttpd/docroot/digest"
printf 'basic secret\n' > "$T/nginx/docroot/basic/file.txt"
printf 'digest secret\n' > "$T/lighttpd/docroot/digest/file.txt"
chmod 644 "$T/nginx/docroot/basic/file.txt" "$T/lighttpd/docroot/digest/file.txt"

# Whether the HTTP server on port names itself name in its Server header: another process that
# holds the port (the range is shared with other test suites) is not taken for ours.
serves_as() {
    local reply
    reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'HEAD / HTTP/1.0\r\n\r\n' >&3 && timeout 2 cat <&3) \
        2>/dev/null || true)
    case "$reply" in *"Server: $2"*) return 0 ;; esac
    return 1
}

# Waits until our server (pid, named name) answers on port; writes the port file on success.
wait_ready() {
    local pid=$1 port=$2 dir=$3 name=$4 i=0
    while [ $i -lt 500 ]; do
        if accepts "$port"; then
            running "$pid" && serves_as "$port" "$name" || return 1
            echo "$port" > "$dir/port"
            return 0
        fi
        running "$pid" || return 1
        sleep 0.01
        i=$((i + 1))
    done
    return 1
}

# Ports 31000-31999 from a spot that differs between concurrent runs; a server that cannot bind exits.
base=$(( ($$ * 7) % 1000 ))
next_port() {
    base=$(( (base + 37) % 1000 ))
    port=$(( 31000 + base ))
}

if command -v nginx >/dev/null 2>&1; then
    printf 'telkuser:%s\n' "$(openssl passwd -apr1 telkpass)" > "$T/nginx/htpasswd"
    for try in 1 2 3 4 5 6 7 8; do
        next_port
        cat > "$T/nginx/nginx.conf" <<CONF
worker_processes 1;
pid nginx.pid;
error_log stderr warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path tmp/body; proxy_temp_path tmp/proxy; fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;
    server {
        listen 127.0.0.1:$port;
        root docroot;
        location /basic/ { auth_basic "telk"; auth_basic_user_file htpasswd; }
    }
}
CONF
        nginx -p "$T/nginx/" -c "$T/nginx/nginx.conf" -e stderr -g 'daemon off;' < /dev/null > "$T/nginx/log" 2>&1 &
        echo $! > "$T/nginx/pid"
        wait_ready "$(cat "$T/nginx/pid")" "$port" "$T/nginx" nginx && break
        stop_pidfile "$T/nginx/pid"
    done
    [ -f "$T/nginx/port" ] && echo "run_auth_servers: nginx on 127.0.0.1:$(cat "$T/nginx/port")"
fi

if command -v lighttpd >/dev/null 2>&1; then
    printf 'telkuser:telkpass\n' > "$T/lighttpd/users"
    for try in 1 2 3 4 5 6 7 8; do
        next_port
        cat > "$T/lighttpd/lighttpd.conf" <<CONF
server.document-root = "$T/lighttpd/docroot"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$T/lighttpd/error.log"
server.modules = ("mod_auth", "mod_authn_file")
auth.backend = "plain"
auth.backend.plain.userfile = "$T/lighttpd/users"
auth.require = ("/digest/" => ("method" => "digest", "realm" => "telk", "require" => "valid-user",
                               "algorithm" => "MD5|SHA-256"))
CONF
        lighttpd -D -f "$T/lighttpd/lighttpd.conf" < /dev/null > "$T/lighttpd/log" 2>&1 &
        echo $! > "$T/lighttpd/pid"
        wait_ready "$(cat "$T/lighttpd/pid")" "$port" "$T/lighttpd" lighttpd && break
        stop_pidfile "$T/lighttpd/pid"
    done
    [ -f "$T/lighttpd/port" ] && echo "run_auth_servers: lighttpd on 127.0.0.1:$(cat "$T/lighttpd/port")"
fi

if [ -x /usr/bin/python3 ]; then
    /usr/bin/python3 "$here/auth_server.py" "$T/scripted" < /dev/null > "$T/scripted/log" 2>&1 &
    pid=$!
    echo $pid > "$T/scripted/pid"
    i=0
    while [ $i -lt 500 ] && running "$pid"; do
        if [ -f "$T/scripted/port" ] && accepts "$(cat "$T/scripted/port")"; then
            echo "run_auth_servers: scripted server on 127.0.0.1:$(cat "$T/scripted/port")"
            break
        fi
        sleep 0.01
        i=$((i + 1))
    done
    [ -f "$T/scripted/port" ] || { cat "$T/scripted/log" >&2; rm -f "$T/scripted/port"; }
fi
exit 0
