#!/bin/bash
# Starts or stops a private vsftpd on loopback for the FTP integration tests.
#   run_vsftpd.sh start DIR   writes DIR/vsftpd.conf with a free control port and a free passive port
#                             range, fills DIR/anon (the anonymous root, read-only) and DIR/home (the
#                             local user's writable root), starts vsftpd in the foreground of a background
#                             job and waits until it accepts. DIR/port then holds the control port and
#                             DIR/user "name:password" of the local user when one exists (scripts/setup
#                             makes it). The server speaks explicit TLS (AUTH TLS) with a throwaway CA
#                             in DIR/certs (ca.pem); a second one on DIR/port_implicit speaks TLS
#                             from the start, and one on [::1] (DIR/port_ipv6) when loopback has
#                             IPv6. Without vsftpd it only creates DIR, and the tests skip.
#   run_vsftpd.sh stop DIR    stops that server and removes DIR.
set -eu
cmd=$1
T=$2
PATH="$PATH:/usr/sbin:/sbin"
. "$(cd "$(dirname "$0")" && pwd)/../../support/server_proc.sh"

# A server still running from an earlier start in DIR goes first.
stop_pidfile "$T/vsftpd.pid"
stop_pidfile "$T/vsftpd-implicit.pid"
stop_pidfile "$T/vsftpd-ipv6.pid"
if [ "$cmd" = stop ]; then
    rm -rf "$T"
    exit 0
fi

rm -rf "$T"
mkdir -p "$T/anon/pub" "$T/anon/pub/wild" "$T/home"
chmod 755 "$T" "$T/anon" "$T/anon/pub" "$T/anon/pub/wild"
printf 'hello from vsftpd\n' > "$T/anon/pub/hello.txt"
head -c 3000000 /dev/urandom > "$T/anon/pub/big.bin"
printf 'line one\r\nline two\r\n' > "$T/anon/pub/crlf.txt"
printf '0123456789%.0s' 1 2 3 4 5 6 7 8 9 10 > "$T/anon/pub/hundred.txt"
touch -d '2020-06-15 12:00:00 UTC' "$T/anon/pub/hundred.txt"
# Names that need care in a wildcard transfer: a space, a percent sign, non-ASCII bytes.
printf 'a\n' > "$T/anon/pub/wild/plain.dat"
printf 'b\n' > "$T/anon/pub/wild/with space.dat"
printf 'c\n' > "$T/anon/pub/wild/100%.dat"
printf 'd\n' > "$T/anon/pub/wild/caf$(printf '\303\251').dat"
printf 'e\n' > "$T/anon/pub/wild/other.txt"
mkdir -p "$T/anon/pub/wild/sub.dat"
chmod 755 "$T/anon/pub/wild/sub.dat"
chmod 644 "$T/anon/pub"/*.* "$T/anon/pub/wild"/*.*
chmod 755 "$T/anon/pub/wild/sub.dat"

command -v vsftpd >/dev/null 2>&1 || { echo "run_vsftpd: vsftpd not installed, the tests will skip"; exit 0; }
# vsftpd changes into the anonymous root and switches users: it runs only as root.
[ "$(id -u)" -eq 0 ] || { echo "run_vsftpd: not root, the tests will skip"; exit 0; }
[ -d /var/run/vsftpd/empty ] || mkdir -p /var/run/vsftpd/empty
bash "$(cd "$(dirname "$0")" && pwd)/../tls/mkcerts.sh" "$T/certs" >/dev/null

local_enable=NO
if id telkuser >/dev/null 2>&1; then
    chown telkuser "$T/home"
    chmod 755 "$T/home"
    printf 'existing\n' > "$T/home/existing.txt"
    chown telkuser "$T/home/existing.txt"
    echo "telkuser:telkpass" > "$T/user"
    local_enable=YES
fi

# The same server with TLS from the start, on another port and passive range; best effort (the
# implicit cases skip without it).
start_implicit() {
    local try2=0 port2 pasv2 pid2 j
    while [ $try2 -lt 20 ]; do
        port2=$(( 31000 + (base + 450 + try2 * 43) % 900 ))
        pasv2=$(( pasv + 20 ))
        try2=$((try2 + 1))
        sed -e "s/^listen_port=.*/listen_port=$port2/" -e "s/^pasv_min_port=.*/pasv_min_port=$pasv2/" \
            -e "s/^pasv_max_port=.*/pasv_max_port=$((pasv2 + 19))/" -e "s|^vsftpd_log_file=.*|vsftpd_log_file=$T/implicit.log|" \
            "$T/vsftpd.conf" > "$T/vsftpd-implicit.conf"
        echo "implicit_ssl=YES" >> "$T/vsftpd-implicit.conf"
        if start_variant implicit "$port2" 127.0.0.1; then
            return 0
        fi
    done
    return 0
}

# start_variant NAME PORT ADDRESS: runs DIR/vsftpd-NAME.conf and waits until ADDRESS:PORT accepts;
# DIR/port_NAME then holds the port.
start_variant() {
    local name=$1 p=$2 addr=$3 pid j
    vsftpd "$T/vsftpd-$name.conf" < /dev/null > "$T/stderr-$name.log" 2>&1 &
    pid=$!
    echo "$pid" > "$T/vsftpd-$name.pid"
    j=0
    while [ $j -lt 300 ]; do
        if (exec 3<>"/dev/tcp/$addr/$p") 2>/dev/null; then
            echo "$p" > "$T/port_$name"
            return 0
        fi
        running "$pid" || break
        sleep 0.01
        j=$((j + 1))
    done
    stop_pidfile "$T/vsftpd-$name.pid"
    return 1
}

# The same server on [::1] only (no passive address: the data connections go to ::1 as well).
start_ipv6() {
    local try3=0 port3
    grep -q '^00000000000000000000000000000001 ' /proc/net/if_inet6 2>/dev/null || return 0
    while [ $try3 -lt 20 ]; do
        port3=$(( 31000 + (base + 300 + try3 * 47) % 900 ))
        try3=$((try3 + 1))
        sed -e "s/^listen=.*/listen=NO/" -e "s/^listen_address=.*/listen_ipv6=YES\nlisten_address6=::1/" \
            -e "/^pasv_address=/d" -e "s/^listen_port=.*/listen_port=$port3/" \
            -e "s/^pasv_min_port=.*/pasv_min_port=$((pasv + 20))/" -e "s/^pasv_max_port=.*/pasv_max_port=$((pasv + 39))/" \
            -e "s|^vsftpd_log_file=.*|vsftpd_log_file=$T/ipv6.log|" "$T/vsftpd.conf" > "$T/vsftpd-ipv6.conf"
        if start_variant ipv6 "$port3" ::1; then
            return 0
        fi
    done
    return 0
}

base=$(( ($$ * 7) % 900 ))
try=0
while [ $try -lt 40 ]; do
    port=$(( 31000 + (base + try * 41) % 900 ))
    # Passive ranges of 40 ports (this server's and the implicit one's) between 20000 and 29999: below
    # the system's ephemeral ports, so no client socket of another test can hold one.
    pasv=$(( 20000 + ((base + try * 41) % 250) * 40 ))
    try=$((try + 1))
    cat > "$T/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=$port
background=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
anonymous_enable=YES
anon_root=$T/anon
no_anon_password=YES
local_enable=$local_enable
local_root=$T/home
write_enable=YES
local_umask=022
pam_service_name=vsftpd
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$pasv
pasv_max_port=$((pasv + 19))
port_enable=YES
connect_from_port_20=NO
ls_recurse_enable=YES
secure_chroot_dir=/var/run/vsftpd/empty
xferlog_enable=YES
vsftpd_log_file=$T/vsftpd.log
log_ftp_protocol=YES
max_per_ip=0
max_clients=0
ssl_enable=YES
allow_anon_ssl=YES
force_local_logins_ssl=NO
force_local_data_ssl=NO
force_anon_logins_ssl=NO
force_anon_data_ssl=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$T/certs/server.pem
rsa_private_key_file=$T/certs/server.key
CONF
    vsftpd "$T/vsftpd.conf" < /dev/null > "$T/stderr.log" 2>&1 &
    pid=$!
    echo "$pid" > "$T/vsftpd.pid"
    i=0
    while [ $i -lt 300 ]; do
        if accepts "$port"; then
            echo "$port" > "$T/port"
            echo "run_vsftpd: listening on 127.0.0.1:$port, passive $pasv-$((pasv + 19))"
            start_implicit
            start_ipv6
            exit 0
        fi
        running "$pid" || break
        sleep 0.01
        i=$((i + 1))
    done
    stop_pidfile "$T/vsftpd.pid"
done
echo "run_vsftpd: could not start vsftpd" >&2
cat "$T/stderr.log" >&2
exit 1
