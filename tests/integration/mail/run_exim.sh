#!/bin/bash
# Starts or stops a private exim (the heavy daemon, for its authenticators) on loopback for the SMTP
# integration tests.
#   run_exim.sh start DIR   writes DIR/exim.conf with two free ports (DIR/port: plain with STARTTLS,
#                           DIR/port_tls: TLS from the start, certificates from a throwaway CA in
#                           DIR/certs), starts exim in the foreground of a background job and waits
#                           until both accept. Mail for telkuser@localhost lands in DIR/mail/telkuser
#                           (mbox); the list "list@localhost" expands to telkuser and postmaster. The
#                           authenticators PLAIN, LOGIN and CRAM-MD5 take telkuser / telkpass.
#                           Without exim it only creates DIR, and the tests skip.
#   run_exim.sh stop DIR    stops that server and removes DIR.
set -eu
cmd=$1
T=$(realpath -m "$2")
PATH="$PATH:/usr/sbin:/sbin"
. "$(cd "$(dirname "$0")" && pwd)/../../support/server_proc.sh"

stop_pidfile "$T/exim.pid"
if [ "$cmd" = stop ]; then
    rm -rf "$T"
    exit 0
fi
rm -rf "$T"
mkdir -p "$T"
command -v exim4 >/dev/null 2>&1 || { echo "run_exim: exim4 not installed, the tests will skip"; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "run_exim: not root, the tests will skip"; exit 0; }
id Debian-exim >/dev/null 2>&1 || { echo "run_exim: no Debian-exim user, the tests will skip"; exit 0; }

bash "$(cd "$(dirname "$0")" && pwd)/../tls/mkcerts.sh" "$T/certs" >/dev/null
mkdir -p "$T/spool" "$T/log" "$T/mail"
chmod 755 "$T" "$T/certs"
chmod 644 "$T/certs/server.key"
chown -R Debian-exim:Debian-exim "$T/spool" "$T/log" "$T/mail"
printf 'telkuser: telkuser\npostmaster: postmaster\n' > "$T/users"
printf 'list: telkuser@localhost, postmaster@localhost\n' > "$T/aliases"

base=$(( ($$ * 13) % 900 ))
try=0
while [ $try -lt 40 ]; do
    port=$(( 31000 + (base + try * 37) % 900 ))
    port_tls=$(( 31000 + (base + try * 37 + 450) % 900 ))
    try=$((try + 1))
    cat > "$T/exim.conf" <<CONF
primary_hostname = localhost
spool_directory = $T/spool
log_file_path = $T/log/%slog
exim_user = Debian-exim
exim_group = Debian-exim
daemon_smtp_ports = $port : $port_tls
tls_on_connect_ports = $port_tls
local_interfaces = <; 127.0.0.1
tls_certificate = $T/certs/server.pem
tls_privatekey = $T/certs/server.key
tls_advertise_hosts = *
auth_advertise_hosts = *
message_size_limit = 10M
keep_environment =
host_lookup =
rfc1413_hosts =
acl_smtp_rcpt = acl_rcpt
acl_smtp_vrfy = accept
acl_smtp_expn = accept

begin acl
acl_rcpt:
  deny local_parts = refused
  accept

begin routers
lists:
  driver = redirect
  data = \${lookup{\$local_part}lsearch{$T/aliases}}
local:
  driver = accept
  local_parts = lsearch;$T/users
  transport = mbox

begin transports
mbox:
  driver = appendfile
  file = $T/mail/\${local_part_data}
  user = Debian-exim

begin authenticators
plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = \${if and {{eq{\$auth2}{telkuser}}{eq{\$auth3}{telkpass}}}}
login:
  driver = plaintext
  public_name = LOGIN
  server_prompts = Username:: : Password::
  server_condition = \${if and {{eq{\$auth1}{telkuser}}{eq{\$auth2}{telkpass}}}}
cram:
  driver = cram_md5
  public_name = CRAM-MD5
  server_secret = \${if eq{\$auth1}{telkuser}{telkpass}fail}
CONF
    chmod 644 "$T/exim.conf"
    exim4 -C "$T/exim.conf" -bdf -oP "$T/exim.pid.daemon" < /dev/null > "$T/stderr.log" 2>&1 &
    pid=$!
    echo "$pid" > "$T/exim.pid"
    i=0
    while [ $i -lt 300 ]; do
        if accepts "$port" && accepts "$port_tls"; then
            echo "$port" > "$T/port"
            echo "$port_tls" > "$T/port_tls"
            echo "run_exim: listening on 127.0.0.1:$port and $port_tls (TLS)"
            exit 0
        fi
        running "$pid" || break
        sleep 0.01
        i=$((i + 1))
    done
    stop_pidfile "$T/exim.pid"
done
echo "run_exim: could not start exim" >&2
cat "$T/stderr.log" "$T"/log/* >&2 2>/dev/null || true
exit 1
