#!/bin/bash
# Runs gtest cases inside a private network namespace whose firewall drops TCP SYNs to [::1]:PORT.
#   netns_run.sh PROGRAM FILTER
# The cases read the port from TELK_TEST_NETNS_PORT. When a namespace cannot be made here (no
# permission, no nft or ip), the cases run outside it with TELK_TEST_NETNS_SKIP naming the reason,
# and skip.
set -u
prog=$1
filter=$2
PATH="$PATH:/usr/sbin:/sbin"
# The namespace is private, so any port is free in it.
port=31999

skip() {
    TELK_TEST_NETNS_SKIP="$1" exec "$prog" --gtest_filter="$filter"
}

command -v unshare >/dev/null 2>&1 || skip "unshare is not installed"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) is not installed"
command -v nft >/dev/null 2>&1 || skip "nft (nftables) is not installed"
# As root a plain network namespace; otherwise one inside a user namespace that maps the caller to root.
if unshare -n true 2>/dev/null; then
    ns="-n"
elif unshare -rn true 2>/dev/null; then
    ns="-rn"
else
    skip "network namespaces are not permitted here (unshare -n and unshare -rn failed)"
fi

exec unshare $ns /bin/sh -c '
    prog=$0
    filter=$1
    if ! ip link set lo up; then
        TELK_TEST_NETNS_SKIP="the loopback of a new namespace cannot be brought up" exec "$prog" --gtest_filter="$filter"
    fi
    if ! nft -f - <<RULES
table inet telk_netns {
    chain input {
        type filter hook input priority 0; policy accept;
        ip6 daddr ::1 tcp dport '"$port"' tcp flags & (syn | ack) == syn drop
    }
}
RULES
    then
        TELK_TEST_NETNS_SKIP="nftables rules cannot be loaded in a new namespace" exec "$prog" --gtest_filter="$filter"
    fi
    TELK_TEST_NETNS_PORT='"$port"' exec "$prog" --gtest_filter="$filter"
' "$prog" "$filter"
