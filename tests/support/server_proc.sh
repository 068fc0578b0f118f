# Bash helpers for the scripts that start test servers (sourced, not run).

# Stops the process whose id the file holds, waiting until it is gone: an orphan is reaped late, so it
# may stay behind as a zombie for a while.
stop_pidfile() {
    [ -f "$1" ] || return 0
    local pid i st
    pid=$(cat "$1")
    kill "$pid" 2>/dev/null || true
    i=0
    while [ $i -lt 300 ]; do
        st=$(ps -o stat= -p "$pid" 2>/dev/null || true)
        case "$st" in "" | Z*) break ;; esac
        sleep 0.01
        i=$((i + 1))
    done
}

# Whether the process is still running (not gone, not a zombie).
running() {
    local st
    st=$(ps -o stat= -p "$1" 2>/dev/null || true)
    case "$st" in "" | Z*) return 1 ;; esac
    return 0
}

# Whether something accepts TCP connections on 127.0.0.1:$1.
accepts() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# The start and stop of a scripted Python server that writes its port into DIR/port:
#   python_server NAME start|stop DIR SCRIPT
# start creates DIR, runs /usr/bin/python3 SCRIPT DIR in a background job and waits until it accepts
# (without /usr/bin/python3 it only creates DIR, and the tests skip); stop ends it and removes DIR.
python_server() {
    local name=$1 cmd=$2 T=$3 script=$4 pid i
    stop_pidfile "$T/server.pid"
    rm -rf "$T"
    [ "$cmd" = stop ] && return 0
    mkdir -p "$T"
    [ -x /usr/bin/python3 ] || { echo "$name: no /usr/bin/python3, the tests will skip"; return 0; }
    /usr/bin/python3 "$script" "$T" < /dev/null > "$T/server.log" 2>&1 &
    pid=$!
    echo "$pid" > "$T/server.pid"
    i=0
    while [ $i -lt 500 ]; do
        if [ -f "$T/port" ] && accepts "$(cat "$T/port")"; then
            echo "$name: listening on 127.0.0.1:$(cat "$T/port")"
            return 0
        fi
        running "$pid" || break
        sleep 0.01
        i=$((i + 1))
    done
    echo "$name: could not start the server" >&2
    cat "$T/server.log" >&2
    return 1
}
