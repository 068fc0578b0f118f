#!/bin/bash
# Starts or stops the scripted SMTP/POP3 server (odd_mail_server.py) for the mail fault tests.
#   run_odd_mail_server.sh start DIR   creates DIR, starts the server and waits until it accepts;
#                                      DIR/port (SMTP) and DIR/port_pop3 then hold its ports.
#   run_odd_mail_server.sh stop DIR    stops that server and removes DIR.
set -eu
cmd=$1
T=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../support/server_proc.sh"

stop_pidfile "$T/server.pid"
rm -rf "$T"
[ "$cmd" = stop ] && exit 0
start_python_server "$here/odd_mail_server.py" "$T" run_odd_mail_server
