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
