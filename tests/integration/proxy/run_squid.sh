#!/bin/bash
# Starts or stops a private squid on loopback for the HTTP proxy tests.
#   run_squid.sh start DIR   squid with an open forwarding port (DIR/port) and a port that wants Basic
#                            proxy authentication as "telkuser" / "telkpass" (DIR/auth_port), logging
#                            every request to DIR/access.log. Without squid it only creates DIR, and the
#                            tests skip.
#   run_squid.sh stop DIR    stops it and removes DIR.
# Installs nothing: scripts/setup brings the package.
set -eu
cmd=$1
T=$2
PATH="$PATH:/usr/sbin:/sbin"
. "$(cd "$(dirname "$0")" && pwd)/../../support/server_proc.sh"

stop() {
    stop_pidfile "$T/squid.job"
}

if [ "$cmd" = stop ]; then
    stop
    rm -rf "$T"
    exit 0
fi

rm -rf "$T"
mkdir -p "$T"
command -v squid >/dev/null 2>&1 || { echo "run_squid: squid not installed, the tests will skip"; exit 0; }
helper=/usr/lib/squid/basic_ncsa_auth
printf 'telkuser:%s\n' "$(openssl passwd -apr1 telkpass)" > "$T/basic.passwd"

# Ports 30500-30999 (two in a row, below the ephemeral range), starting at a spot that differs
# between concurrent runs. Squid keeps running when it cannot bind one of them: its log tells.
base=$(( $$ % 250 ))
try=0
while [ $try -lt 20 ]; do
    port=$(( 30500 + 2 * ((base + try * 37) % 250) ))
    aport=$((port + 1))
    try=$((try + 1))
    { accepts "$port" || accepts "$aport"; } && continue
    cat > "$T/squid.conf" <<CONF
http_port 127.0.0.1:$port name=open
http_port 127.0.0.1:$aport name=auth
pid_filename $T/squid.pid
cache_log $T/cache.log
access_log stdio:$T/access.log
coredump_dir $T
cache deny all
shutdown_lifetime 0 seconds
# The in-process origins serve one connection at a time: squid must not hold one open.
server_persistent_connections off
auth_param basic program $helper $T/basic.passwd
auth_param basic realm telk-proxy
acl authport myportname auth
acl authed proxy_auth REQUIRED
http_access allow authport authed
http_access deny authport
http_access allow localhost
http_access deny all
CONF
    chown -R proxy "$T" 2>/dev/null || chmod -R a+rwX "$T"
    squid -N -f "$T/squid.conf" < /dev/null > "$T/squid.out" 2>&1 &
    pid=$!
    echo "$pid" > "$T/squid.job"
    i=0
    while [ $i -lt 1000 ]; do
        if accepts "$port" && accepts "$aport"; then
            echo "$port" > "$T/port"
            echo "$aport" > "$T/auth_port"
            echo "run_squid: listening on 127.0.0.1:$port and :$aport"
            exit 0
        fi
        running "$pid" || break
        grep -q "Cannot bind" "$T/cache.log" 2>/dev/null && break
        sleep 0.01
        i=$((i + 1))
    done
    stop
done
echo "run_squid: could not start squid" >&2
cat "$T/squid.out" "$T/cache.log" >&2 2>/dev/null || true
exit 1
