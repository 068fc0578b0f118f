#!/bin/bash
# Starts or stops the SOCKS servers of the proxy tests on loopback.
#   run_socks.sh start DIR   dante (SOCKS4 and SOCKS5 without authentication) on a free port written to
#                            DIR/port, logging each forwarded connection to DIR/danted.log, and, when
#                            microsocks is installed, a SOCKS5 server that wants user "telkuser" with
#                            password "telkpass" on the port in DIR/auth_port. Without dante it only
#                            creates DIR, and the tests skip.
#   run_socks.sh stop DIR    stops them and removes DIR.
# Installs nothing: scripts/setup brings the packages.
set -eu
cmd=$1
T=$2
PATH="$PATH:/usr/sbin:/sbin"
. "$(cd "$(dirname "$0")" && pwd)/../../support/server_proc.sh"

stop() {
    stop_pidfile "$T/danted.pid"
    stop_pidfile "$T/microsocks.pid"
}

if [ "$cmd" = stop ]; then
    stop
    rm -rf "$T"
    exit 0
fi

rm -rf "$T"
mkdir -p "$T"
command -v danted >/dev/null 2>&1 || { echo "run_socks: dante not installed, the tests will skip"; exit 0; }

# Ports 33000-33999, starting at a spot that differs between concurrent runs.
base=$(( $$ % 1000 ))
try=0
started=""
while [ $try -lt 40 ] && [ -z "$started" ]; do
    port=$(( 33000 + (base + try * 37) % 1000 ))
    try=$((try + 1))
    accepts "$port" && continue
    cat > "$T/danted.conf" <<CONF
logoutput: $T/danted.log
internal: 127.0.0.1 port = $port
external: lo
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0/0 to: 0/0 }
socks pass {
    from: 0/0 to: 0/0
    command: connect
    log: connect
}
CONF
    : > "$T/danted.log"
    chmod 666 "$T/danted.log"
    danted -f "$T/danted.conf" -N 1 < /dev/null > "$T/danted.out" 2>&1 &
    pid=$!
    echo "$pid" > "$T/danted.pid"
    i=0
    while [ $i -lt 300 ]; do
        if accepts "$port"; then
            echo "$port" > "$T/port"
            started=1
            break
        fi
        running "$pid" || break
        sleep 0.01
        i=$((i + 1))
    done
    [ -n "$started" ] || stop
done
[ -n "$started" ] || { echo "run_socks: could not start dante" >&2; cat "$T/danted.out" >&2; exit 1; }
echo "run_socks: dante on 127.0.0.1:$port"

command -v microsocks >/dev/null 2>&1 || exit 0
try=0
while [ $try -lt 40 ]; do
    aport=$(( 33000 + (base + 500 + try * 37) % 1000 ))
    try=$((try + 1))
    accepts "$aport" && continue
    microsocks -i 127.0.0.1 -p "$aport" -u telkuser -P telkpass < /dev/null > "$T/microsocks.out" 2>&1 &
    pid=$!
    echo "$pid" > "$T/microsocks.pid"
    i=0
    while [ $i -lt 300 ]; do
        if accepts "$aport"; then
            echo "$aport" > "$T/auth_port"
            echo "run_socks: microsocks on 127.0.0.1:$aport"
            exit 0
        fi
        running "$pid" || break
        sleep 0.01
        i=$((i + 1))
    done
    stop_pidfile "$T/microsocks.pid"
done
echo "run_socks: could not start microsocks" >&2
exit 1
