#!/bin/bash
# Starts or stops a private OpenSSH server on loopback for the SFTP and SCP integration tests.
#   run_sshd.sh start DIR   creates DIR with a throwaway host key, client keys (one plain ed25519 key, one
#                           RSA key in PEM form with the pass phrase "keypass"), authorized_keys, a
#                           known_hosts file for the port, a files/ tree owned by the test user, and
#                           starts sshd on a free port; DIR/port then holds the port, DIR/user the user
#                           name and DIR/password its password. Without sshd only DIR is made and the
#                           tests skip.
#   run_sshd.sh stop DIR    stops the server and removes DIR.
# The test user (telkuser, password telkpass) is created when it does not exist; that needs root.
# Installs nothing: scripts/setup brings the packages.
set -eu
cmd=$1
T=$2
PATH="$PATH:/usr/sbin:/sbin"
. "$(cd "$(dirname "$0")" && pwd)/../../support/server_proc.sh"
user=telkuser
password=telkpass

stop() {
    stop_pidfile "$T/sshd.pid.keep"
    stop_pidfile "$T/sshd-kbd.pid.keep"
    if [ -f "$T/tiny.mounted" ]; then
        umount "$T/files/tiny" 2>/dev/null || true
    fi
}

if [ "$cmd" = stop ]; then
    stop
    rm -rf "$T"
    exit 0
fi

stop 2>/dev/null || true
rm -rf "$T"
mkdir -p "$T"
chmod 755 "$T"
if [ ! -x /usr/sbin/sshd ] || ! command -v ssh-keygen >/dev/null 2>&1; then
    echo "run_sshd: sshd not installed, the tests will skip"
    exit 0
fi
if ! id "$user" >/dev/null 2>&1; then
    useradd -m -s /bin/bash "$user" 2>/dev/null || id "$user" >/dev/null
fi
echo "$user:$password" | chpasswd
echo "$user" > "$T/user"
echo "$password" > "$T/password"

ssh-keygen -q -t ed25519 -N '' -C host -f "$T/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -C client -f "$T/id_ed25519"
ssh-keygen -q -t rsa -b 2048 -m PEM -N keypass -C client-rsa -f "$T/id_rsa_pem"
cat "$T/id_ed25519.pub" "$T/id_rsa_pem.pub" > "$T/authorized_keys"
# A second host key the server does not have, for mismatch cases.
ssh-keygen -q -t ed25519 -N '' -C other -f "$T/other_ed25519"
chmod 644 "$T"/*.pub "$T/authorized_keys"
# The host key's fingerprints as the fingerprint options take them: SHA-256 in base64 without padding,
# MD5 in hex without colons.
ssh-keygen -l -E sha256 -f "$T/host_ed25519.pub" | awk '{print $2}' | sed 's/^SHA256://' > "$T/host_sha256"
ssh-keygen -l -E md5 -f "$T/host_ed25519.pub" | awk '{print $2}' | sed 's/^MD5://; s/://g' > "$T/host_md5"
# A home directory whose .ssh/id_rsa is the pass-phrase key, and a current directory with one too.
mkdir -p "$T/home/.ssh" "$T/cwd"
cp "$T/id_rsa_pem" "$T/home/.ssh/id_rsa"
cp "$T/id_rsa_pem" "$T/cwd/id_rsa"

# The tree the transfers use, owned by the test user. ro/ is readable but not writable by it.
F="$T/files"
mkdir -p "$F/dir/sub" "$F/up" "$F/ro"
printf 'hello from sshd\n' > "$F/hello.txt"
head -c 1000 /dev/urandom > "$F/thousand.bin"
: > "$F/empty.bin"
for n in 1 1023 65535 65536 1048577; do head -c $n /dev/urandom > "$F/$n.bin"; done
free_kib() { df -Pk "$T" | awk 'NR == 2 { print $4 }'; }
if [ "$(free_kib)" -gt 262144 ]; then
    head -c 104857600 /dev/urandom > "$F/104857600.bin"
fi
printf 'a\n' > "$F/dir/a.txt"
printf 'bb\n' > "$F/dir/b.txt"
ln -s a.txt "$F/dir/link"
printf 'secret\n' > "$F/ro/locked.txt"
chown -R "$user:" "$F"
chown root: "$F/ro" "$F/ro/locked.txt"
chmod 755 "$F/ro"
chmod 600 "$F/ro/locked.txt"
touch -d '2020-06-15 12:00:00 UTC' "$F/hello.txt"
# A tiny file system for the full-disk case, when this machine lets us mount one.
mkdir -p "$F/tiny"
if mount -t tmpfs -o size=64k,mode=0777 tmpfs "$F/tiny" 2>/dev/null; then
    : > "$T/tiny.mounted"
fi

mkdir -p /run/sshd

# start_sshd CONFIG PORT BASE: starts sshd with CONFIG (log BASE.log, pid in BASE.pid.keep) and waits
# until it accepts on PORT; fails, stopped again, when it exits or does not come up within 5 s.
start_sshd() {
    local pid i=0
    /usr/sbin/sshd -D -e -f "$1" < /dev/null > "$3.log" 2>&1 &
    pid=$!
    echo "$pid" > "$3.pid.keep"
    while [ $i -lt 500 ]; do
        accepts "$2" && return 0
        running "$pid" || break
        sleep 0.01
        i=$((i + 1))
    done
    stop_pidfile "$3.pid.keep"
    return 1
}

# known_line PORT KEY: the known-hosts line of host key KEY for 127.0.0.1 on PORT.
known_line() {
    printf '[127.0.0.1]:%s %s\n' "$1" "$(cut -d' ' -f1,2 "$T/$2.pub")"
}

# A second server that offers keyboard-interactive logins (through PAM) instead of passwords; its port
# goes to DIR/kbd_port and its known-hosts line to DIR/known_hosts_kbd. Without PAM it is left out.
start_kbd() {
    local try=0 kport
    while [ $try -lt 20 ]; do
        kport=$(( 31000 + (port - 31000 + 500 + try * 11) % 1000 ))
        try=$((try + 1))
        sed -e "s/^ListenAddress .*/ListenAddress 127.0.0.1:$kport/" -e "s/^UsePAM no/UsePAM yes/" \
            -e "s/^PasswordAuthentication yes/PasswordAuthentication no/" \
            -e "s/^KbdInteractiveAuthentication no/KbdInteractiveAuthentication yes/" \
            -e "s#^PidFile .*#PidFile $T/sshd-kbd.pid#" "$T/sshd_config" > "$T/sshd_kbd_config"
        if start_sshd "$T/sshd_kbd_config" "$kport" "$T/sshd-kbd"; then
            echo "$kport" > "$T/kbd_port"
            known_line "$kport" host_ed25519 > "$T/known_hosts_kbd"
            return 0
        fi
    done
    echo "run_sshd: no keyboard-interactive server" >&2
}
base=$(( $$ % 1000 ))
try=0
while [ $try -lt 40 ]; do
    port=$(( 31000 + (base + try * 37) % 1000 ))
    try=$((try + 1))
    cat > "$T/sshd_config" <<CONF
ListenAddress 127.0.0.1:$port
HostKey $T/host_ed25519
PidFile $T/sshd.pid
AuthorizedKeysFile $T/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication yes
PubkeyAuthentication yes
PubkeyAcceptedAlgorithms +ssh-rsa
KbdInteractiveAuthentication no
PermitRootLogin no
Subsystem sftp internal-sftp
LogLevel VERBOSE
MaxStartups 100:30:200
MaxSessions 50
CONF
    if start_sshd "$T/sshd_config" "$port" "$T/sshd"; then
        echo "$port" > "$T/port"
        known_line "$port" host_ed25519 > "$T/known_hosts"
        known_line "$port" other_ed25519 > "$T/known_hosts_wrong"
        known_line "$((port + 1))" host_ed25519 > "$T/known_hosts_other_port"
        echo "run_sshd: listening on 127.0.0.1:$port"
        start_kbd
        exit 0
    fi
done
echo "run_sshd: could not start sshd" >&2
cat "$T/sshd.log" >&2
exit 1
