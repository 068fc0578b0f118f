#!/bin/bash
# Starts or stops the scripted fault server (fault_server.py) for the HTTP fault tests.
#   run_fault_server.sh start DIR   creates DIR, starts the server in a background job and waits until
#                                   it accepts; DIR/port then holds the port the system gave it.
#                                   Without /usr/bin/python3 it only creates DIR, and the tests skip.
#   run_fault_server.sh stop DIR    stops that server and removes DIR.
set -eu
cmd=$1
T=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../support/server_proc.sh"

stop_pidfile "$T/server.pid"
rm -rf "$T"
[ "$cmd" = stop ] && exit 0

start_python_server "$here/fault_server.py" "$T" run_fault_server
