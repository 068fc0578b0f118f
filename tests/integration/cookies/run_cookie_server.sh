#!/bin/bash
# Starts or stops the scripted cookie server (cookie_server.py) for the cookie tests.
#   run_cookie_server.sh start DIR   creates DIR and starts the server (start_python_server in
#                                    tests/support/server_proc.sh); DIR/port holds its port.
#   run_cookie_server.sh stop DIR    stops that server and removes DIR.
set -eu
cmd=$1
T=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../support/server_proc.sh"

stop_pidfile "$T/server.pid"
rm -rf "$T"
[ "$cmd" = stop ] && exit 0
start_python_server "$here/cookie_server.py" "$T" run_cookie_server
