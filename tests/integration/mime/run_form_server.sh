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

start_python_server "$here/form_server.py" "$T" run_form_server
