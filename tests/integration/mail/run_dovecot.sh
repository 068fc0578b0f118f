#!/bin/bash
# Starts or stops a private dovecot (IMAP and POP3) on loopback for the mail integration tests.
#   run_dovecot.sh start DIR   writes DIR/dovecot.conf with free ports (DIR/port_pop3, DIR/port_pop3s,
#                              DIR/port_imap, DIR/port_imaps; the plain ones offer STARTTLS/STLS, the
#                              others speak TLS from the start with a throwaway CA in DIR/certs), puts
#                              three messages into telkuser's maildir (copies in DIR/messages/N.msg) and
#                              waits until the ports accept. Logins: telkuser / telkpass, by USER/PASS,
#                              APOP, LOGIN and the SASL mechanisms PLAIN, LOGIN, CRAM-MD5, DIGEST-MD5.
#                              Without dovecot or the telkuser account it only creates DIR, and the
#                              tests skip.
#   run_dovecot.sh stop DIR    stops that server and removes DIR.
set -eu
cmd=$1
T=$(realpath -m "$2")
PATH="$PATH:/usr/sbin:/sbin"
. "$(cd "$(dirname "$0")" && pwd)/../../support/server_proc.sh"

stop_pidfile "$T/dovecot.pid"
if [ "$cmd" = stop ]; then
    rm -rf "$T"
    exit 0
fi
rm -rf "$T"
mkdir -p "$T"
command -v dovecot >/dev/null 2>&1 || { echo "run_dovecot: dovecot not installed, the tests will skip"; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "run_dovecot: not root, the tests will skip"; exit 0; }
id telkuser >/dev/null 2>&1 || { echo "run_dovecot: no telkuser account, the tests will skip"; exit 0; }

bash "$(cd "$(dirname "$0")" && pwd)/../tls/mkcerts.sh" "$T/certs" >/dev/null
[ -f "$T/certs/dh.pem" ] || openssl dhparam -dsaparam -out "$T/certs/dh.pem" 2048 2>/dev/null
chmod 755 "$T"
mkdir -p "$T/run" "$T/state" "$T/home/telkuser/Maildir/new" "$T/home/telkuser/Maildir/cur" "$T/home/telkuser/Maildir/tmp"
printf 'telkuser:{PLAIN}telkpass\n' > "$T/users"
# The anvil penalty listener is closed: every refused login would slow the next ones down.
# Message 1: lines starting with dots; message 2: a lone dot line; message 3: a few hundred lines.
printf 'Subject: one\r\n\r\n.dot first\r\n..two dots\r\nplain\r\n' > "$T/home/telkuser/Maildir/new/1.msg"
printf 'Subject: two\r\n\r\nabove\r\n.\r\nbelow\r\n' > "$T/home/telkuser/Maildir/new/2.msg"
{ printf 'Subject: three\r\n\r\n'; for i in $(seq 1 400); do printf 'line %d of the third message\r\n' "$i"; done; } \
    > "$T/home/telkuser/Maildir/new/3.msg"
mkdir -p "$T/messages"
cp "$T"/home/telkuser/Maildir/new/*.msg "$T/messages/"
chown -R telkuser:telkuser "$T/home"

base=$(( ($$ * 17) % 900 ))
try=0
while [ $try -lt 40 ]; do
    p1=$(( 31000 + (base + try * 31) % 900 ))
    p2=$(( 31000 + (base + try * 31 + 225) % 900 ))
    p3=$(( 31000 + (base + try * 31 + 450) % 900 ))
    p4=$(( 31000 + (base + try * 31 + 675) % 900 ))
    try=$((try + 1))
    cat > "$T/dovecot.conf" <<CONF
protocols = imap pop3
listen = 127.0.0.1
base_dir = $T/run
state_dir = $T/state
log_path = $T/dovecot.log
ssl = yes
ssl_cert = <$T/certs/server.pem
ssl_key = <$T/certs/server.key
ssl_dh = <$T/certs/dh.pem
disable_plaintext_auth = no
auth_mechanisms = plain login cram-md5 digest-md5 apop
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = $T/users
}
userdb {
  driver = static
  args = uid=telkuser gid=telkuser home=$T/home/%u
}
mail_location = maildir:~/Maildir
service imap-login {
  inet_listener imap {
    port = $p3
  }
  inet_listener imaps {
    port = $p4
    ssl = yes
  }
}
service pop3-login {
  inet_listener pop3 {
    port = $p1
  }
  inet_listener pop3s {
    port = $p2
    ssl = yes
  }
}
service anvil {
  chroot =
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
CONF
    dovecot -F -c "$T/dovecot.conf" < /dev/null > "$T/stderr.log" 2>&1 &
    pid=$!
    echo "$pid" > "$T/dovecot.pid"
    i=0
    while [ $i -lt 300 ]; do
        if accepts "$p1" && accepts "$p2" && accepts "$p3" && accepts "$p4"; then
            echo "$p1" > "$T/port_pop3"
            echo "$p2" > "$T/port_pop3s"
            echo "$p3" > "$T/port_imap"
            echo "$p4" > "$T/port_imaps"
            echo "$p1" > "$T/port"
            echo "run_dovecot: POP3 on $p1 (TLS $p2), IMAP on $p3 (TLS $p4)"
            exit 0
        fi
        running "$pid" || break
        sleep 0.01
        i=$((i + 1))
    done
    stop_pidfile "$T/dovecot.pid"
done
echo "run_dovecot: could not start dovecot" >&2
cat "$T/stderr.log" "$T/dovecot.log" >&2 2>/dev/null || true
exit 1
