#!/bin/bash
# Starts or stops the servers of the dict, gopher, mqtt and tftp integration tests on free loopback
# ports.
#   run_servers.sh start DIR   builds a tiny dictionary and a gopher tree under DIR and starts dictd
#                              (port in DIR/dict.port), gophernicus behind socat (DIR/gopher.port), stunnel
#                              in front of it for gophers (DIR/gophers.port, CA in DIR/certs/ca.pem),
#                              two mosquitto brokers, one for anonymous clients (DIR/mqtt.port) and one
#                              that wants telkuser/telkpass (DIR/mqtt-auth.port), and the scripted
#                              broker mqtt_peer.py (DIR/mqtt-peer.port), tftpd-hpa (DIR/tftp.port, files
#                              in DIR/tftp) and the scripted tftp_peer.py (DIR/tftp-peer.port); a server
#                              that is not
#                              installed is left out and its tests skip.
#   run_servers.sh stop DIR    stops them and removes DIR.
# Installs nothing: scripts/setup brings the packages.
set -eu
cmd=$1
T=$2
PATH="$PATH:/usr/sbin:/sbin"
. "$(cd "$(dirname "$0")" && pwd)/../../support/server_proc.sh"

stop() {
    for f in "$T"/*.pid; do
        [ -e "$f" ] && stop_pidfile "$f"
    done
    return 0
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
base=$(( ($$ * 7) % 1000 ))

# start NAME PORTFILE COMMAND...: runs COMMAND (with @PORT@ replaced) on candidate ports until one
# accepts connections.
start_on_free_port() {
    local name=$1 try=0 port pid i
    shift
    while [ $try -lt 40 ]; do
        port=$(( 31000 + (base + try * 53) % 1000 ))
        try=$((try + 1))
        accepts "$port" && continue
        "${@//@PORT@/$port}" < /dev/null > "$T/$name.log" 2>&1 &
        pid=$!
        echo "$pid" > "$T/$name.pid"
        i=0
        while [ $i -lt 300 ]; do
            if accepts "$port"; then
                echo "$port" > "$T/$name.port"
                echo "run_servers: $name on 127.0.0.1:$port"
                return 0
            fi
            running "$pid" || break
            sleep 0.01
            i=$((i + 1))
        done
        stop_pidfile "$T/$name.pid"
        rm -f "$T/$name.pid"
    done
    echo "run_servers: could not start $name" >&2
    cat "$T/$name.log" >&2
    return 1
}

# A dictionary of a few words: a plain data file and its index (word, offset and length in the
# server's base64 digits, most significant first), sorted.
if [ -x /usr/sbin/dictd ]; then
    D="$T/dict"
    mkdir -p "$D"
    /usr/bin/python3 - "$D" <<'PY'
import sys
d = sys.argv[1]
digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
def b64(n):
    s = ""
    while True:
        s = digits[n % 64] + s
        n //= 64
        if n == 0:
            return s
entries = [("00-database-short", "tiny test dictionary\n"),
           ("apple", "apple\n   a round fruit\n"),
           ("apricot", "apricot\n   an orange fruit\n"),
           ("hello", "hello\n   a greeting\n"),
           ("two words", "two words\n   a phrase with a blank\n")]
data = b""
index = []
for word, text in entries:
    b = text.encode()
    index.append("%s\t%s\t%s\n" % (word, b64(len(data)), b64(len(b))))
    data += b
open(d + "/tiny.dict", "wb").write(data)
open(d + "/tiny.index", "w").write("".join(index))
PY
    printf 'database tiny { data "%s/tiny.dict" index "%s/tiny.index" }\n' "$D" "$D" > "$D/dictd.conf"
    chown -R dictd: "$D" 2>/dev/null || chmod 777 "$D"
    start_on_free_port dict /usr/sbin/dictd -c "$D/dictd.conf" -d nodetach -L "$D/dictd.log" \
        --listen-to 127.0.0.1 -p @PORT@
else
    echo "run_servers: dictd not installed, the dict tests will skip"
fi

# A gopher tree: a menu, a text file with a blank in its name and a binary file.
if [ -x /usr/sbin/gophernicus ] && command -v socat > /dev/null 2>&1; then
    G="$T/gopher"
    mkdir -p "$G/dir"
    printf 'iwelcome to the test tree\r\n0a text file\t/file name.txt\r\n9binary\t/bin.dat\r\n' > "$G/gophermap"
    printf 'line one\nline two\n' > "$G/file name.txt"
    head -c 70000 /dev/urandom > "$G/bin.dat"
    printf 'inside\n' > "$G/dir/inner.txt"
    chmod -R a+rX "$G"
    start_on_free_port gopher socat TCP-LISTEN:@PORT@,bind=127.0.0.1,reuseaddr,fork \
        "EXEC:/usr/sbin/gophernicus -h localhost -p @PORT@ -r $G -nv -nf -ns,nofork,su=nobody"
    # gophers: stunnel in front of it, with a throwaway CA and a certificate for 127.0.0.1.
    if command -v stunnel4 > /dev/null 2>&1 && [ -f "$T/gopher.port" ]; then
        C="$T/certs"
        mkdir -p "$C"
        (
            cd "$C"
            openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
                -days 2 -subj "/CN=Schemes Test CA" -addext "basicConstraints=critical,CA:TRUE" \
                -addext "keyUsage=critical,keyCertSign" 2> /dev/null
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
                -subj "/CN=localhost" 2> /dev/null
            printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
            openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
                -extfile server.ext -out server.pem 2> /dev/null
            chmod 644 ./*.key
        )
        gport=$(cat "$T/gopher.port")
        printf 'foreground = yes\npid =\n[gophers]\naccept = 127.0.0.1:PORTNUM\nconnect = 127.0.0.1:%s\ncert = %s/server.pem\nkey = %s/server.key\n' \
            "$gport" "$C" "$C" > "$C/stunnel.tmpl"
        start_on_free_port gophers sh -c \
            "sed s/PORTNUM/@PORT@/ '$C/stunnel.tmpl' > '$C/stunnel-@PORT@.conf' && exec stunnel4 '$C/stunnel-@PORT@.conf'"
    fi
else
    echo "run_servers: gophernicus or socat not installed, the gopher tests will skip"
fi

# MQTT brokers: each listener in a process of its own, so each gets its own free port.
if [ -x /usr/sbin/mosquitto ]; then
    M="$T/mqtt"
    mkdir -p "$M"
    mosquitto_passwd -b -c "$M/passwd" telkuser telkpass
    printf 'persistence false\nlog_dest stderr\nlistener PORTNUM 127.0.0.1\nallow_anonymous true\n' > "$M/anon.tmpl"
    printf 'persistence false\nlog_dest stderr\nlistener PORTNUM 127.0.0.1\nallow_anonymous false\npassword_file %s/passwd\n' \
        "$M" > "$M/auth.tmpl"
    chown -R mosquitto: "$M" 2>/dev/null || chmod -R a+rwX "$M"
    for kind in anon auth; do
        name=mqtt
        [ $kind = auth ] && name=mqtt-auth
        start_on_free_port $name sh -c \
            "sed s/PORTNUM/@PORT@/ '$M/$kind.tmpl' > '$M/$kind-@PORT@.conf' && exec /usr/sbin/mosquitto -c '$M/$kind-@PORT@.conf'"
    done
else
    echo "run_servers: mosquitto not installed, the mqtt tests will skip"
fi

# TFTP: tftpd-hpa on a free UDP port (it has no connect to probe: its pid file says it is up).
if [ -x /usr/sbin/in.tftpd ]; then
    R="$T/tftp"
    mkdir -p "$R/up"
    head -c 1024 /dev/urandom > "$R/1024.bin"
    head -c 100000 /dev/urandom > "$R/100000.bin"
    : > "$R/empty.bin"
    chown -R tftp: "$R" 2>/dev/null || chmod -R a+rwX "$R"
    try=0
    while [ $try -lt 40 ]; do
        port=$(( 31000 + (base + 500 + try * 53) % 1000 ))
        try=$((try + 1))
        [ -n "$(ss -Hlun "sport = :$port" 2>/dev/null)" ] && continue
        rm -f "$T/tftpd.pidfile"
        /usr/sbin/in.tftpd -L -a "127.0.0.1:$port" -s -c -u tftp -P "$T/tftpd.pidfile" "$R" < /dev/null \
            > "$T/tftp.log" 2>&1 &
        echo $! > "$T/tftp.pid"
        i=0
        while [ $i -lt 200 ] && [ ! -s "$T/tftpd.pidfile" ] && running "$(cat "$T/tftp.pid")"; do
            sleep 0.01
            i=$((i + 1))
        done
        sleep 0.05
        if running "$(cat "$T/tftp.pid")" && [ -n "$(ss -Hlun "sport = :$port" 2>/dev/null)" ]; then
            echo "$port" > "$T/tftp.port"
            echo "run_servers: tftp on 127.0.0.1:$port"
            break
        fi
        stop_pidfile "$T/tftp.pid"
    done
else
    echo "run_servers: tftpd-hpa not installed, the tftp tests will skip"
fi

# The scripted TFTP server: a UDP port, so it writes its port file itself once bound.
/usr/bin/python3 "$(cd "$(dirname "$0")" && pwd)/tftp_peer.py" "$T/tftp-peer.port" > "$T/tftp-peer.log" 2>&1 &
echo $! > "$T/tftp-peer.pid"
i=0
while [ $i -lt 300 ] && [ ! -s "$T/tftp-peer.port" ]; do
    sleep 0.01
    i=$((i + 1))
done

# The scripted MQTT broker for the hostile cases.
start_on_free_port mqtt-peer /usr/bin/python3 "$(cd "$(dirname "$0")" && pwd)/mqtt_peer.py" @PORT@

exit 0
