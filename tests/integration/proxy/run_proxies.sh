#!/bin/bash
# Starts or stops every real proxy of the proxy tests: run_proxies.sh start|stop DIR runs
# run_socks.sh in DIR/socks and run_squid.sh in DIR/squid.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$2"
if [ "$1" = stop ]; then
    bash "$here/run_socks.sh" stop "$2/socks"
    bash "$here/run_squid.sh" stop "$2/squid"
    rm -rf "$2"
    exit 0
fi
bash "$here/run_socks.sh" start "$2/socks"
bash "$here/run_squid.sh" start "$2/squid"
