#!/bin/sh
# Runs the bundled tool on real inputs: files through file:// URLs in a temporary directory, then
# HTTP against the nginx of the integration tests (TELK_TEST_NGINX_DIR names its directory).
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
checks=0
fail() { echo "FAIL: $*" >&2; exit 1; }
passed() { checks=$((checks + 1)); }

# run ARGS...: the tool's standard output goes to $dir/out, its standard error to $dir/err, its exit
# status to $rc.
run() {
    set +e
    "$tool" "$@" > "$dir/out" 2> "$dir/err"
    rc=$?
    set -e
}
# run_in DIR ARGS...: the same, with DIR as the working directory.
run_in() {
    wd=$1
    shift
    set +e
    (cd "$wd" && exec "$tool" "$@") > "$dir/out" 2> "$dir/err"
    rc=$?
    set -e
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit status $rc, expected $1; stderr: $(cat "$dir/err")"; }
expect_out() { [ "$(cat "$dir/out")" = "$1" ] || fail "$2: output '$(cat "$dir/out")', expected '$1'"; }
expect_quiet() { [ ! -s "$dir/err" ] || fail "$1: unexpected stderr: $(cat "$dir/err")"; }
# The one line a failed transfer prints.
expect_err_line() {
    [ "$(wc -l < "$dir/err")" -eq 1 ] && [ "$(cat "$dir/err")" = "$1" ] ||
        fail "$2: stderr '$(cat "$dir/err")', expected '$1'"
}

src=$dir/src
mkdir "$src" "$dir/cwd"
printf 'hello file\n' > "$src/in.txt"
printf '0123456789' > "$src/ten.txt"
# Bytes of every value, NULs included, and more than one read buffer of them.
head -c 300000 /dev/urandom > "$src/blob.bin"
F=file://$src

# ---- file:// downloads ----
run "$F/in.txt"
expect_rc 0 "download to stdout"
expect_out "hello file" "download to stdout"
expect_quiet "download to stdout"
passed

# -o per URL in order, -O from the URL, "-o -" standard output; several URLs one after the other.
(cd "$dir/cwd" && "$tool" -o "$dir/a.bin" -O -o - "$F/blob.bin" "$F/in.txt" "$F/ten.txt" > "$dir/out") ||
    fail "-o/-O/-o - run"
cmp -s "$src/blob.bin" "$dir/a.bin" || fail "-o file differs"
cmp -s "$src/in.txt" "$dir/cwd/in.txt" || fail "-O file differs"
expect_out "0123456789" "-o - goes to stdout"
run "$F/in.txt" "$F/ten.txt" "$F/in.txt"
expect_rc 0 "three URLs to stdout"
[ "$(cat "$dir/out")" = "$(cat "$src/in.txt" "$src/ten.txt" "$src/in.txt")" ] || fail "sequential order"
passed

# -O never writes outside the current directory: names that are empty, dots or hold a '/' (or a
# NUL) once decoded are refused with 23 and nothing is written.
for path in "" "." "%2e%2e" "..%2Fin.txt" "sub%2fx" "in%00.txt"; do
    run_in "$dir/cwd" -O "$F/$path"
    expect_rc 23 "-O refuses '$path'"
    grep -q "^telk: (23) refusing the file name" "$dir/err" || fail "-O '$path' message: $(cat "$dir/err")"
done
[ "$(ls "$dir/cwd")" = "in.txt" ] || fail "-O refusal wrote files: $(ls "$dir/cwd")"
[ "$(ls "$dir")" = "a.bin
cwd
err
out
src" ] || fail "-O refusal wrote outside: $(ls "$dir")"
run_in "$dir/cwd" -O "$F/in%2etxt" # %2e is a plain '.'
expect_rc 0 "-O decodes the name"
# Names holding control bytes are refused too, and no message puts a control byte from a URL or an
# argument on the terminal: it is shown as \xHH.
esc=$(printf '\033')
for path in "%1b%5b2J" "%0aname" "a%7fb" "%c2%9b31m"; do
    run_in "$dir/cwd" -O "$F/$path"
    expect_rc 23 "-O refuses '$path'"
    grep -q "^telk: (23) refusing the file name" "$dir/err" || fail "-O '$path' message: $(cat "$dir/err")"
    [ "$(wc -l < "$dir/err")" -eq 1 ] || fail "-O '$path' message spans lines: $(cat "$dir/err")"
done
run_in "$dir/cwd" -O "$F/%1b%5b2J"
grep -q 'refusing the file name .\\x1B\[2J' "$dir/err" || fail "-O escape shown as: $(cat "$dir/err")"
run "--bad${esc}[2J"
expect_rc 2 "unknown option"
grep -q "$esc" "$dir/err" && fail "a control byte of an argument reached the terminal"
grep -q '\\x1B\[2J' "$dir/err" || fail "unknown option shown as: $(cat "$dir/err")"
[ "$(ls "$dir/cwd")" = "in.txt" ] || fail "-O refusal wrote files: $(ls "$dir/cwd")"
passed

# -Z: parallel transfers, also with fewer slots than URLs.
for max in 50 2; do
    run -Z --parallel-max "$max" -o "$dir/p1" -o "$dir/p2" -o "$dir/p3" "$F/blob.bin" "$F/in.txt" "$F/ten.txt"
    expect_rc 0 "-Z --parallel-max $max"
    cmp -s "$src/blob.bin" "$dir/p1" && cmp -s "$src/in.txt" "$dir/p2" && cmp -s "$src/ten.txt" "$dir/p3" ||
        fail "-Z --parallel-max $max outputs differ"
    rm -f "$dir/p1" "$dir/p2" "$dir/p3"
done
passed

# -r ranges and -C resuming (the output file is appended to).
run -r 2-4 "$F/ten.txt"
expect_out "234" "-r 2-4"
run -r -3 "$F/ten.txt"
expect_out "789" "-r -3"
run -r 5-2 "$F/ten.txt"
expect_rc 33 "-r 5-2"
run -r 0-99999 -o "$dir/part.bin" "$F/blob.bin"
run -C 100000 -o "$dir/part.bin" "$F/blob.bin"
expect_rc 0 "-C 100000"
cmp -s "$src/blob.bin" "$dir/part.bin" || fail "-C N appended file differs"
run -r 0-6 -o "$dir/auto.txt" "$F/ten.txt"
run -C - -o "$dir/auto.txt" "$F/ten.txt"
expect_rc 0 "-C -"
[ "$(cat "$dir/auto.txt")" = "0123456789" ] || fail "-C - result '$(cat "$dir/auto.txt")'"
run -C 11 -o "$dir/auto.txt" "$F/ten.txt"
expect_rc 36 "-C past the end"
[ "$(cat "$dir/auto.txt")" = "0123456789" ] || fail "a failed resume changed the file"
passed

# -I: the header lines only; -i: headers, then the body.
run -I "$F/ten.txt"
expect_rc 0 "-I"
grep -q '^Content-Length: 10' "$dir/out" || fail "-I headers: $(cat "$dir/out")"
grep -q '0123456789' "$dir/out" && fail "-I printed the body"
run -i "$F/ten.txt"
grep -q '^Content-Length: 10' "$dir/out" && [ "$(tail -c 10 "$dir/out")" = "0123456789" ] ||
    fail "-i output: $(cat "$dir/out")"
passed

# -T uploads, from a file and from standard input.
run -T "$src/blob.bin" "$F/up.bin"
expect_rc 0 "-T upload"
cmp -s "$src/blob.bin" "$src/up.bin" || fail "uploaded file differs"
set +e
"$tool" -T - "$F/stdin.txt" < "$src/in.txt" 2> "$dir/err"
rc=$?
set -e
expect_rc 0 "-T - upload"
cmp -s "$src/in.txt" "$src/stdin.txt" || fail "upload from stdin differs"
# To a URL ending in '/' the file keeps its name there.
mkdir "$src/updir"
run -T "$src/in.txt" "$F/updir/"
expect_rc 0 "-T to a directory URL"
cmp -s "$src/in.txt" "$src/updir/in.txt" || fail "-T to a directory URL: $(ls "$src/updir")"
cp "$src/ten.txt" "$dir/a b.txt"
run -T "$dir/a b.txt" "$F/updir/?q"
expect_rc 0 "-T of a name to encode"
cmp -s "$src/ten.txt" "$src/updir/a b.txt" || fail "-T of a name to encode: $(ls "$src/updir")"
run -T "$dir/nothing" "$F/x.txt"
expect_rc 26 "-T of a missing file"
grep -q "^telk: (26) cannot read $dir/nothing" "$dir/err" || fail "-T missing message: $(cat "$dir/err")"
passed

# Failures: one message line and the code; -s hides it, -sS shows it; with several URLs the status is
# that of the first failing URL in command-line order, parallel or not.
run "$F/missing"
expect_rc 37 "missing file"
expect_err_line "telk: (37) Couldn't open file $src/missing" "missing file"
run -s "$F/missing"
expect_rc 37 "-s missing file"
expect_quiet "-s"
run -sS "$F/missing"
expect_err_line "telk: (37) Couldn't open file $src/missing" "-sS"
run -o "$dir/no/such/dir/x" "$F/in.txt"
expect_rc 23 "-o into a missing directory"
expect_err_line "telk: (23) cannot write $dir/no/such/dir/x: No such file or directory" "-o into a missing directory"
# In parallel the third URL fails (23, no file name) before the second one does (37).
for z in "" -Z; do
    run_in "$dir/cwd" $z -o /dev/null -o /dev/null -O "$F/in.txt" "$F/missing" "$F/"
    expect_rc 37 "first failure decides $z"
    [ "$(wc -l < "$dir/err")" -eq 2 ] || fail "two failures, two lines $z: $(cat "$dir/err")"
done
passed

# -v traces on stderr.
run -v -o /dev/null "$F/in.txt"
grep -q '^\* ' "$dir/err" || fail "verbose lines missing"
passed

# -w, once per transfer.
run -w '%{http_code} %{size_download} %{num_connects} %{url_effective}|%%\t\n' -o /dev/null -o /dev/null "$F/ten.txt" "$F/in.txt"
printf '000 10 0 %s|%%\t\n000 11 0 %s|%%\t\n' "$F/ten.txt" "$F/in.txt" > "$dir/want"
cmp -s "$dir/want" "$dir/out" || fail "-w output: $(cat "$dir/out")"
run -w '%{time_total}' -o /dev/null "$F/in.txt"
grep -Eq '^[0-9]+\.[0-9]{6}$' "$dir/out" || fail "-w time_total: $(cat "$dir/out")"
passed

# Usage errors: "telk: ..." on stderr and exit status 2, before any transfer.
while IFS='|' read -r args why; do
    # shellcheck disable=SC2086 # the arguments are split on purpose
    run $args
    expect_rc 2 "$why ($args)"
    grep -q '^telk: ' "$dir/err" || fail "$why: message '$(cat "$dir/err")'"
    [ ! -s "$dir/out" ] || fail "$why: printed output"
done <<EOF
--no-such-option $F/in.txt|unknown long option
-q $F/in.txt|unknown short option
$F/in.txt -o|missing argument
--silent=yes $F/in.txt|argument to a flag
-m abc $F/in.txt|bad number of seconds
-m -1 $F/in.txt|negative seconds
--connect-timeout 1x $F/in.txt|bad connect timeout
--limit-rate 5X $F/in.txt|bad rate suffix
--limit-rate k $F/in.txt|rate without digits
--parallel-max 0 -Z $F/in.txt|parallel-max below 1
--parallel-max 301 -Z $F/in.txt|parallel-max above the limit
--max-redirs two $F/in.txt|bad redirect count
-C x $F/in.txt|bad resume offset
-w %{nope} $F/in.txt|unknown write-out variable
-o a -o b $F/in.txt|more outputs than URLs
-T $src/in.txt -T $src/in.txt $F/x|more uploads than URLs
-d x -T $src/in.txt $F/x|data and upload
-I -d x $F/in.txt|head and data
-C - $F/in.txt|resume from an unknown file
-v|no URL
EOF
[ -z "$(ls "$dir/cwd" | grep -v '^in.txt$')" ] || fail "a usage error wrote a file"
passed

# --help names every option and the exit status of a usage error; --version.
"$tool" --help > "$dir/help"
for opt in -o --output -O --remote-name -Z --parallel --parallel-max -v --verbose -s --silent -S --show-error \
    -i --include -I --head -f --fail -L --location --max-redirs -X --request -H --header -d --data \
    -T --upload-file -u --user -A --user-agent -r --range -C --continue-at -m --max-time --connect-timeout \
    --limit-rate -w --write-out --help --version; do
    grep -q -- "$opt[ ,]" "$dir/help" || fail "--help does not list $opt"
done
grep -q '^Exit status: .* 2 when the command line cannot be used' "$dir/help" || fail "--help exit status"
"$tool" --version | head -1 | grep -q '^libtelk/' || fail "--version"
passed

# -u: the password leaves argv (so process listings do not show it) and no message repeats it. The
# tool waits in reading the -d FIFO, after it has taken -u, while its command line is looked at; this
# shell holds the FIFO's writing end (which never blocks) and the tool does not.
mkfifo "$dir/fifo"
exec 3<> "$dir/fifo"
"$tool" -u bob:s3cret -d "@$dir/fifo" -o /dev/null "$F/in.txt" 2> "$dir/err" 3>&- &
pid=$!
i=0
while [ $i -lt 500 ] && ! { tr '\0' ' ' < "/proc/$pid/cmdline"; } 2> /dev/null | grep -q 'bob:\*'; do
    sleep 0.01
    i=$((i + 1))
done
{ tr '\0' ' ' < "/proc/$pid/cmdline"; } > "$dir/cmdline" 2> /dev/null || true
printf 'x' >&3
exec 3>&-
set +e
wait $pid
rc=$?
set -e
expect_rc 0 "-u run"
grep -q -- '-u bob:\*\*\*\*\*\* -d' "$dir/cmdline" || fail "argv password not blanked: $(cat "$dir/cmdline")"
run -u bob:s3cret "$F/missing"
expect_err_line "telk: (37) Couldn't open file $src/missing" "-u on a failure"
passed

# The progress bar: on a terminal (a pseudo-terminal from script(1)) for a transfer that takes a
# second, ending with a newline; never with -s or when standard error is not a terminal.
on_terminal() { # ARGS...: runs the tool on a terminal, what it shows goes to $dir/tty
    cmd="'$tool'"
    for a in "$@"; do
        cmd="$cmd '$a'"
    done
    script -qfec "$cmd" /dev/null < /dev/null > "$dir/tty" || fail "on a terminal: $*"
}
expect_final_bar() { # SIZE-TEXT WHAT
    tr '\r' '\n' < "$dir/tty" | grep -q "^\[#*\] 100.0%  $1 / $1" ||
        fail "$2: no final bar on the terminal: $(tr '\r' '\n' < "$dir/tty" | tail -3)"
    [ "$(tail -c 2 "$dir/tty" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "$2: the bar does not end with a newline"
}
progress_bar_check() { # URL SOURCE-FILE
    on_terminal --limit-rate 8M -o "$dir/bar.bin" "$1"
    cmp -s "$2" "$dir/bar.bin" || fail "bytes written under the bar differ"
    expect_final_bar "10.0 MiB" "download"
    run --limit-rate 8M -o "$dir/bar.bin" "$1"
    expect_rc 0 "transfer off a terminal"
    expect_quiet "progress off a terminal"
    cmp -s "$2" "$dir/bar.bin" || fail "bytes written without the bar differ"
    on_terminal -s --limit-rate 8M -o "$dir/bar.bin" "$1"
    [ ! -s "$dir/tty" ] || fail "-s still shows a bar: $(tr '\r' '\n' < "$dir/tty" | tail -1)"
}

ng=${TELK_TEST_NGINX_DIR:-}
if [ -z "$ng" ] || [ ! -f "$ng/port" ]; then
    echo "$checks checks passed (no HTTP server: HTTP skipped)"
    exit 0
fi
base="http://127.0.0.1:$(cat "$ng/port")"
root=$ng/docroot

run -o "$dir/big.bin" "$base/big.bin"
expect_rc 0 "http download"
cmp -s "$root/big.bin" "$dir/big.bin" || fail "10 MiB download differs"
passed

progress_bar_check "$base/big.bin" "$root/big.bin"
passed

# -L through a redirect (and a loop stopped by --max-redirs), -f on 404, -i, -I.
run -L "$base/redir"
expect_rc 0 "-L"
cmp -s "$root/hello.txt" "$dir/out" || fail "-L body"
run -w '%{http_code}' -o /dev/null "$base/redir"
expect_out 301 "without -L"
run -L --max-redirs 3 "$base/loop"
expect_rc 47 "redirect loop"
run -f "$base/none.txt"
expect_rc 22 "-f on 404"
expect_err_line "telk: (22) The requested URL returned error: 404" "-f on 404"
[ ! -s "$dir/out" ] || fail "-f printed the error page"
run -f -o "$dir/kept.txt" "$base/none.txt"
expect_rc 22 "-f -o on 404"
[ ! -e "$dir/kept.txt" ] || fail "-f created the output file"
run -i "$base/hello.txt"
head -1 "$dir/out" | grep -q '^HTTP/1.1 200 OK' && [ "$(tail -1 "$dir/out")" = "hello from nginx" ] ||
    fail "-i output: $(cat "$dir/out")"
run -I "$base/hello.txt"
grep -q '^Content-Length: 17' "$dir/out" && ! grep -q 'hello from nginx' "$dir/out" || fail "-I output: $(cat "$dir/out")"
passed

# -b sends a cookie line or the cookies of a file; -c writes the jar (mode 0600); -j drops session cookies.
run -b 'a=1; b=2' "$base/echo"
grep -qx 'cookie=a=1; b=2' "$dir/out" || fail "-b DATA: $(cat "$dir/out")"
printf '127.0.0.1\tFALSE\t/\tFALSE\t0\tsess\tS\n127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tkeep\tK\n' > "$dir/cookies.txt"
run -b "$dir/cookies.txt" -c "$dir/jar.txt" "$base/echo"
grep -qx 'cookie=keep=K; sess=S' "$dir/out" || fail "-b FILE: $(cat "$dir/out")"
grep -q "	sess	S\$" "$dir/jar.txt" && grep -q "	keep	K\$" "$dir/jar.txt" || fail "-c: $(cat "$dir/jar.txt")"
[ "$(stat -c %a "$dir/jar.txt")" = 600 ] || fail "-c mode $(stat -c %a "$dir/jar.txt")"
run -j -b "$dir/jar.txt" "$base/echo"
grep -qx 'cookie=keep=K' "$dir/out" || fail "-j: $(cat "$dir/out")"
passed

# --hsts: an http:// URL of a host in the cache goes to https:// (to port 1, where the connection is
# refused: only the switch is checked); the cache file is written back.
printf 'localhost "unlimited"\n' > "$dir/hsts.txt"
run -v --hsts "$dir/hsts.txt" "http://localhost:1/"
grep -q 'Switched from HTTP to HTTPS due to HSTS => https://localhost:1/' "$dir/err" || fail "--hsts: $(cat "$dir/err")"
grep -qx 'localhost "unlimited"' "$dir/hsts.txt" || fail "--hsts file: $(cat "$dir/hsts.txt")"
passed

# -m stops a transfer that takes too long.
run --limit-rate 20k -m 0.5 -o /dev/null "$base/big.bin"
expect_rc 28 "-m"
grep -q '^telk: (28) ' "$dir/err" || fail "-m message: $(cat "$dir/err")"
passed

# Request shaping: -H, -A, the default agent, -X, -d (POST).
run -H "X-Test: from the tool" -A "agent 007" "$base/tool-echo"
expect_out "GET|from the tool|agent 007" "-H and -A"
run -d "a=1" "$base/tool-echo"
version=$("$tool" --version | sed -n '1s#^libtelk/\([^ ]*\).*#\1#p')
expect_out "POST||telk/$version" "-d posts, default agent"
passed

# -X PUT / DELETE on the WebDAV directory; -d bytes from a file and joined pieces.
rm -f "$root/put/blob.bin"
run -X PUT -d "@$src/blob.bin" -w '%{http_code}' "$base/put/blob.bin"
expect_out 201 "PUT of a file's bytes"
cmp -s "$src/blob.bin" "$root/put/blob.bin" || fail "PUT body differs"
run -X PUT -d one -d two -o /dev/null "$base/put/joined.txt"
[ "$(cat "$root/put/joined.txt")" = "one&two" ] || fail "-d pieces: $(cat "$root/put/joined.txt")"
run -X DELETE -w '%{http_code}' "$base/put/joined.txt"
expect_out 204 "DELETE"
[ ! -e "$root/put/joined.txt" ] || fail "DELETE left the file"
run -f -X DELETE "$base/put/joined.txt"
expect_rc 22 "DELETE of a missing file"
passed

# -T over HTTP: a sized file goes with Content-Length, standard input goes chunked.
run -T "$dir/big.bin" "$base/put/tool.bin"
expect_rc 0 "http upload"
cmp -s "$root/put/tool.bin" "$dir/big.bin" || fail "http upload differs"
rm -f "$root/put/big.bin"
run -T "$dir/big.bin" "$base/put/"
expect_rc 0 "http upload to a directory URL"
cmp -s "$root/put/big.bin" "$dir/big.bin" || fail "http upload to a directory URL: $(ls "$root/put")"
set +e
"$tool" -T - "$base/put/chunked.bin" < "$src/blob.bin" > /dev/null 2> "$dir/err"
rc=$?
set -e
expect_rc 0 "chunked upload"
cmp -s "$root/put/chunked.bin" "$src/blob.bin" || fail "chunked upload differs"
passed

# In parallel one bar covers all the transfers.
on_terminal -Z --limit-rate 8M -o "$dir/z1" -o "$dir/z2" "$base/big.bin" "$base/big.bin"
expect_final_bar "20.0 MiB" "parallel downloads"
cmp -s "$root/big.bin" "$dir/z1" && cmp -s "$root/big.bin" "$dir/z2" || fail "parallel downloads under the bar differ"
passed

# An upload shows its bar too, though the server's answer goes to the same terminal.
on_terminal --limit-rate 8M -T "$dir/big.bin" "$base/put/bar.bin"
expect_final_bar "10.0 MiB" "upload"
cmp -s "$root/put/bar.bin" "$dir/big.bin" || fail "upload under the bar differs"
passed

# Ranges and resuming over HTTP.
run -r 6-9 "$base/hello.txt"
expect_out "from" "-r over HTTP"
run -r 0-4 -o "$dir/resumed.txt" "$base/hello.txt"
run -C - -o "$dir/resumed.txt" "$base/hello.txt"
expect_rc 0 "-C - over HTTP"
cmp -s "$root/hello.txt" "$dir/resumed.txt" || fail "resumed HTTP file differs"
passed

# -w over several URLs: the second transfer reuses the first one's connection; -Z in parallel.
run -w '%{http_code} %{size_download} %{num_connects} %{url_effective}\n' -o /dev/null -o /dev/null \
    "$base/hello.txt" "$base/hello.txt"
printf '200 17 1 %s\n200 17 0 %s\n' "$base/hello.txt" "$base/hello.txt" > "$dir/want"
cmp -s "$dir/want" "$dir/out" || fail "-w over HTTP: $(cat "$dir/out")"
run -Z -o "$dir/z1" -o "$dir/z2" -o "$dir/z3" "$base/big.bin" "$base/hello.txt" "$base/words.txt"
expect_rc 0 "-Z over HTTP"
cmp -s "$root/big.bin" "$dir/z1" && cmp -s "$root/hello.txt" "$dir/z2" && cmp -s "$root/words.txt" "$dir/z3" ||
    fail "-Z over HTTP outputs differ"
passed

# -v never shows the -u password, not even encoded.
run -v -u bob:s3cret -o /dev/null "$base/hello.txt"
expect_rc 0 "-v -u"
grep -q '^> GET /hello.txt' "$dir/err" || fail "-v request lines missing"
grep -q 's3cret\|Ym9iOnMzY3JldA' "$dir/err" && fail "-v shows the password"
passed

# --compressed: nginx gzips the text, the output is the file itself; without it the bytes are gzip's.
run --compressed -i "$base/words.txt"
grep -qi '^Content-Encoding: gzip' "$dir/out" || fail "--compressed: no gzip answer: $(head -12 "$dir/out")"
run --compressed "$base/words.txt"
cmp -s "$root/words.txt" "$dir/out" || fail "--compressed output differs"
passed

# -F and --form-string: nginx reports the multipart head, and counts exactly the body sent.
printf 'form file\n' > "$dir/part.txt"
run -F "a=1" -F "f=@$dir/part.txt;type=text/x-note;filename=n.txt" --form-string "s=@not;a file" \
    -v "$base/echo-body"
expect_rc 0 "-F"
grep -q '^ctype=multipart/form-data; boundary=------------------------' "$dir/out" || fail "-F type: $(cat "$dir/out")"
grep -q '^clen=[0-9][0-9]*$' "$dir/out" || fail "-F length: $(cat "$dir/out")"
run -F "f=@$dir/missing.txt" "$base/echo-body"
expect_rc 26 "-F with a missing file"
passed

# ---- HTTPS, against the nginx of the TLS tests (TELK_TEST_NGINX_TLS_DIR), with its throwaway CA ----
tls=${TELK_TEST_NGINX_TLS_DIR:-}
if [ -n "$tls" ] && [ -f "$tls/port" ]; then
    tport=$(cat "$tls/port")
    turl="https://localhost:$tport"
    certs=$tls/certs
    run --cacert "$certs/ca.pem" "$turl/hello.txt"
    expect_rc 0 "https with --cacert"
    expect_out "hello over tls" "https with --cacert"
    run --capath "$certs/capath" "$turl/hello.txt"
    expect_rc 0 "https with --capath"
    passed

    # The certificate of the expired listener is refused, and -k accepts it.
    run --cacert "$certs/ca.pem" "https://localhost:$((tport + 2))/hello.txt"
    expect_rc 60 "expired certificate"
    expect_err_line "telk: (60) SSL certificate problem: certificate has expired" "expired certificate"
    run -k "https://localhost:$((tport + 2))/hello.txt"
    expect_rc 0 "-k"
    expect_out "hello over tls" "-k"
    passed

    # A client certificate with an encrypted key; the pass phrase never shows in the process list.
    run --cacert "$certs/ca.pem" --cert "$certs/client.pem" --key "$certs/client-enc.key" --pass secret \
        "$turl/need-cert"
    expect_rc 0 "--cert --key --pass"
    expect_out "welcome CN=testuser" "--cert --key --pass"
    passed

    # Pinned keys, version limits and ciphers.
    run --cacert "$certs/ca.pem" --pinnedpubkey "sha256//$(cat "$certs/server-pub.sha256")" "$turl/hello.txt"
    expect_rc 0 "--pinnedpubkey match"
    run --cacert "$certs/ca.pem" --pinnedpubkey "$certs/client-pub.pem" "$turl/hello.txt"
    expect_rc 90 "--pinnedpubkey mismatch"
    run --cacert "$certs/ca.pem" --tls-max 1.2 "$turl/proto"
    expect_rc 0 "--tls-max 1.2"
    case "$(cat "$dir/out")" in TLSv1.2\ *) ;; *) fail "--tls-max 1.2 spoke $(cat "$dir/out")" ;; esac
    run --cacert "$certs/ca.pem" --tlsv1.3 "https://localhost:$((tport + 3))/proto"
    expect_rc 35 "--tlsv1.3 against a TLS 1.2 server"
    run --cacert "$certs/ca.pem" --tlsv1.2 --tls-max 1.2 --ciphers ECDHE-RSA-AES128-GCM-SHA256 "$turl/proto"
    expect_out "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256" "--ciphers"
    run --tls-max 1.4 "$turl/proto"
    expect_rc 2 "--tls-max 1.4"
    passed

    # The PROXY protocol line goes before the request.
    run --haproxy-protocol "http://127.0.0.1:$((tport + 6))/pp"
    expect_rc 0 "--haproxy-protocol"
    case "$(cat "$dir/out")" in "proxy_addr=127.0.0.1 proxy_port="*) ;; *) fail "--haproxy-protocol: $(cat "$dir/out")" ;; esac
    passed
fi

echo "$checks checks passed"
