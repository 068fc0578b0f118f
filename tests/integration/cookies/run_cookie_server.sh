#!/bin/bash
# Starts or stops the scripted cookie server (cookie_server.py) for the cookie tests.
#   run_cookie_server.sh start|stop DIR   (see python_server in tests/support/server_proc.sh)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../support/server_proc.sh"
python_server run_cookie_server "$1" "$2" "$here/cookie_server.py"
