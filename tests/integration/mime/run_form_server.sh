#!/bin/bash
# Starts or stops the multipart parsing server (form_server.py) for the MIME tests.
#   run_form_server.sh start DIR   creates DIR, starts the server in a background job and waits until
#                                   it accepts; DIR/port then holds the port the system gave it.
#                                   Without /usr/bin/python3 it only creates DIR, and the tests skip.
#   run_form_server.sh stop DIR    stops that server and removes DIR.
set -eu
cmd=$1
T=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../support/server_proc.sh"

stop_pidfile "$T/server.pid"
rm -rf "$T"
[ "$cmd" = stop ] && exit 0

mkdir -p "$T"
[ -x /usr/bin/python3 ] || { echo "run_form_server: no /usr/bin/python3, the tests will skip"; exit 0; }
/usr/bin/python3 "$here/form_server.py" "$T" < /dev/null > "$T/server.log" 2>&1 &
pid=$!
echo "$pid" > "$T/server.pid"
i=0
while [ $i -lt 500 ]; do
    if [ -f "$T/port" ] && accepts "$(cat "$T/port")"; then
        echo "run_form_server: listening on 127.0.0.1:$(cat "$T/port")"
        exit 0
    fi
    running "$pid" || break
    sleep 0.01
    i=$((i + 1))
done
echo "run_form_server: could not start the server" >&2
cat "$T/server.log" >&2
exit 1
