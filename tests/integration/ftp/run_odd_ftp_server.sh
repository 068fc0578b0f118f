#!/bin/bash
# Starts or stops the scripted FTP server (odd_ftp_server.py) for the FTP fault tests.
#   run_odd_ftp_server.sh start DIR   creates DIR, starts the server and waits until it accepts; DIR/port
#                                     then holds the port the system gave it.
#   run_odd_ftp_server.sh stop DIR    stops that server and removes DIR.
set -eu
cmd=$1
T=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../support/server_proc.sh"

stop_pidfile "$T/server.pid"
rm -rf "$T"
[ "$cmd" = stop ] && exit 0
start_python_server "$here/odd_ftp_server.py" "$T" run_odd_ftp_server
