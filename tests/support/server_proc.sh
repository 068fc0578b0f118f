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

# Starts a scripted Python server: `start_python_server SCRIPT DIR NAME` runs /usr/bin/python3 SCRIPT
# DIR in a background job (its pid in DIR/server.pid) and waits until the port it writes to DIR/port
# accepts. Without /usr/bin/python3 it only creates DIR, so that the tests skip. Exits the calling
# script.
start_python_server() {
    local script=$1 dir=$2 name=$3 pid i
    mkdir -p "$dir"
    [ -x /usr/bin/python3 ] || { echo "$name: no /usr/bin/python3, the tests will skip"; exit 0; }
    /usr/bin/python3 "$script" "$dir" < /dev/null > "$dir/server.log" 2>&1 &
    pid=$!
    echo "$pid" > "$dir/server.pid"
    i=0
    while [ $i -lt 500 ]; do
        if [ -f "$dir/port" ] && accepts "$(cat "$dir/port")"; then
            echo "$name: listening on 127.0.0.1:$(cat "$dir/port")"
            exit 0
        fi
        running "$pid" || break
        sleep 0.01
        i=$((i + 1))
    done
    echo "$name: could not start the server" >&2
    cat "$dir/server.log" >&2
    exit 1
}
