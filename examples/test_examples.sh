#!/bin/sh
# Runs one example program over many file:// transfers of files of varied sizes and, when the nginx
# fixture is up (TELK_TEST_NGINX_DIR names its directory), over parallel HTTP transfers, and checks
# every copied body and every reported result.
#   test_examples.sh NAME PROGRAM
# NAME "blocking" is the single-transfer example; every other one takes the options of transfers.h.
set -eu
name=$1
example=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $name: $*" >&2; exit 1; }
passed=0

# Source files: 0 bytes, sizes around common buffer sizes, three of a few MiB, and many smaller ones.
mkdir "$dir/src" "$dir/out"
size_of() {
    case $1 in
    0) echo 0 ;;
    1) echo 1 ;;
    2) echo 16383 ;;
    3) echo 16384 ;;
    4) echo 16385 ;;
    5) echo 1048576 ;;
    6) echo 2097153 ;;
    7) echo 3145727 ;;
    *) echo $(( ($1 * 7919) % 70001 )) ;;
    esac
}
files=200
i=0
while [ "$i" -lt "$files" ]; do
    head -c "$(size_of $i)" /dev/urandom > "$dir/src/$i"
    i=$((i + 1))
done

# Runs the example; its exit code lands in $rc, its standard output in $dir/log. A run that hangs
# is ended (exit code 124) long before the test's own limit.
run() {
    set +e
    timeout 60 "$example" "$@" > "$dir/log" 2> "$dir/err"
    rc=$?
    set -e
}

# The result line of transfer N must read exactly as given after "#N ".
expect_line() {
    grep -qxF "#$1 $2" "$dir/log" || fail "no line '#$1 $2'; got: $(grep "^#$1 " "$dir/log" || echo none)"
}

if [ "$name" = blocking ]; then
    for i in 0 1 4 6 42; do
        run "file://$dir/src/$i" "$dir/out/$i"
        [ "$rc" -eq 0 ] || fail "file $i: exit $rc: $(cat "$dir/err")"
        cmp -s "$dir/src/$i" "$dir/out/$i" || fail "file $i differs"
    done
    # Without an output file the body goes to standard output.
    run "file://$dir/src/6"
    [ "$rc" -eq 0 ] && cmp -s "$dir/src/6" "$dir/log" || fail "download to standard output"
    # A full disk is a failure, also when it only shows when the last buffered bytes are written.
    for i in 1 6; do
        run "file://$dir/src/$i" /dev/full
        [ "$rc" -eq 23 ] || fail "writing $i to a full device gave $rc"
        grep -q "^file://$dir/src/$i: Fail" "$dir/err" || fail "full device message: $(cat "$dir/err")"
    done
    run "file://$dir/missing" "$dir/out/missing"
    [ "$rc" -eq 37 ] || fail "a missing file gave $rc"
    grep -q "^file://$dir/missing: Couldn't open file $dir/missing" "$dir/err" || fail "message: $(cat "$dir/err")"
    passed=$((passed + 1))
else
    # Every file once, then a missing one: the exit code is the failed transfer's result.
    set -- -o "$dir/out"
    i=0
    while [ "$i" -lt "$files" ]; do
        set -- "$@" "file://$dir/src/$i"
        i=$((i + 1))
    done
    run "$@" "file://$dir/missing"
    [ "$rc" -eq 37 ] || fail "file run exit $rc: $(cat "$dir/err")"
    [ "$(wc -l < "$dir/log")" -eq $((files + 1)) ] || fail "expected $((files + 1)) result lines"
    i=0
    while [ "$i" -lt "$files" ]; do
        expect_line "$i" "result=0 status=0 bytes=$(size_of $i) url=file://$dir/src/$i"
        cmp -s "$dir/src/$i" "$dir/out/$i" || fail "file $i differs"
        i=$((i + 1))
    done
    expect_line "$files" "result=37 status=0 bytes=0 url=file://$dir/missing error=Couldn't open file $dir/missing"

    # Bodies only counted, each file three times: all succeed, so the exit code is 0.
    run -n 3 "file://$dir/src/0" "file://$dir/src/7" "file://$dir/src/99"
    [ "$rc" -eq 0 ] || fail "counting run exit $rc: $(cat "$dir/err")"
    for n in 0 1 2; do
        expect_line "$n" "result=0 status=0 bytes=0 url=file://$dir/src/0"
        expect_line "$((n + 3))" "result=0 status=0 bytes=$(size_of 7) url=file://$dir/src/7"
        expect_line "$((n + 6))" "result=0 status=0 bytes=$(size_of 99) url=file://$dir/src/99"
    done
    passed=$((passed + 1))

    # A server that takes connections but never answers: only the timer ends those transfers, while
    # the file transfers beside them finish at once.
    perl -MIO::Socket::INET -e '
        my $s = IO::Socket::INET->new(Listen => 16, LocalAddr => "127.0.0.1", LocalPort => 0) or die "$!";
        open(my $f, ">", "$ARGV[0].tmp") or die "$!";
        print $f $s->sockport;
        close $f;
        rename("$ARGV[0].tmp", $ARGV[0]);
        sleep 120;' "$dir/stall.port" &
    stall=$!
    trap 'kill $stall 2>/dev/null; rm -rf "$dir"' EXIT
    i=0
    while [ ! -f "$dir/stall.port" ] && [ "$i" -lt 500 ]; do
        sleep 0.01
        i=$((i + 1))
    done
    silent="http://127.0.0.1:$(cat "$dir/stall.port")/never"
    run -t 500 -n 3 "$silent" "file://$dir/src/5"
    [ "$rc" -eq 28 ] || fail "timeout run exit $rc: $(cat "$dir/err")"
    for n in 0 1 2; do
        grep -q "^#$n result=28 status=0 bytes=0 url=$silent error=Operation timed out after " "$dir/log" ||
            fail "no time-out line for #$n: $(cat "$dir/log")"
        expect_line "$((n + 3))" "result=0 status=0 bytes=$(size_of 5) url=file://$dir/src/5"
    done
    passed=$((passed + 1))

    # An output directory that does not exist: every transfer fails with a write error, the empty
    # body too (its file cannot be created either).
    run -o "$dir/none" "file://$dir/src/42" "file://$dir/src/0"
    [ "$rc" -eq 23 ] || fail "unwritable run exit $rc: $(cat "$dir/err")"
    grep -q "^#0 result=23 status=0 bytes=0 url=file://$dir/src/42 error=Failure writing output to destination" \
        "$dir/log" || fail "no write error line: $(cat "$dir/log")"
    grep -q "^#1 result=23 status=0 bytes=0 url=file://$dir/src/0 error=" "$dir/log" ||
        fail "no write error line for the empty body: $(cat "$dir/log")"
    passed=$((passed + 1))

    # Transfers that fail early, beside one that succeeds: a refused connection (its socket closes
    # right away) and a name that cannot resolve (the resolver's descriptor is watched meanwhile).
    run -n 5 "http://127.0.0.1:1/" "http://no-such-host.invalid/" "file://$dir/src/1"
    [ "$rc" -eq 7 ] || fail "failure run exit $rc: $(cat "$dir/err")"
    for n in 0 1 2 3 4; do
        grep -q "^#$n result=7 status=0 bytes=0 url=http://127.0.0.1:1/ error=Failed to connect to 127.0.0.1 port 1 " \
            "$dir/log" || fail "no refused line for #$n: $(cat "$dir/log")"
        expect_line "$((n + 5))" \
            "result=6 status=0 bytes=0 url=http://no-such-host.invalid/ error=Could not resolve host: no-such-host.invalid"
        expect_line "$((n + 10))" "result=0 status=0 bytes=1 url=file://$dir/src/1"
    done
    passed=$((passed + 1))
fi

ng=${TELK_TEST_NGINX_DIR:-}
if [ -z "$ng" ] || [ ! -f "$ng/port" ]; then
    echo "$passed passed, 0 failed (no HTTP server)"
    exit 0
fi
base="http://127.0.0.1:$(cat "$ng/port")"
doc=$ng/docroot
rm -rf "$dir/out"
mkdir "$dir/out"

if [ "$name" = blocking ]; then
    for f in hello.txt big.bin; do
        run "$base/$f" "$dir/out/$f"
        [ "$rc" -eq 0 ] || fail "http $f: exit $rc: $(cat "$dir/err")"
        cmp -s "$doc/$f" "$dir/out/$f" || fail "http $f differs"
    done
    run "$base/nope" "$dir/out/nope"
    [ "$rc" -eq 22 ] || fail "a 404 gave $rc"
    grep -q "^$base/nope: The requested URL returned error: 404" "$dir/err" || fail "404 message: $(cat "$dir/err")"
    passed=$((passed + 1))
    echo "$passed passed, 0 failed"
    exit 0
fi

# 100 parallel GETs, 25 of each URL; the missing page is a 404 that is a success at transfer level.
# words.txt goes by name: where localhost is also ::1, that attempt is refused (the server listens on
# 127.0.0.1 only) and its closed socket must leave the event loop before the next one can take its
# number.
named="http://localhost:$(cat "$ng/port")"
run -o "$dir/out" -n 25 "$base/hello.txt" "$named/words.txt" "$base/big.bin" "$base/nope"
[ "$rc" -eq 0 ] || fail "http run exit $rc: $(cat "$dir/err")"
[ "$(wc -l < "$dir/log")" -eq 100 ] || fail "expected 100 http result lines"
n=0
for f in hello.txt words.txt big.bin; do
    size=$(wc -c < "$doc/$f")
    url=$base/$f
    [ "$f" = words.txt ] && url=$named/$f
    i=0
    while [ "$i" -lt 25 ]; do
        expect_line "$n" "result=0 status=200 bytes=$size url=$url"
        cmp -s "$doc/$f" "$dir/out/$n" || fail "http body $n ($f) differs"
        n=$((n + 1))
        i=$((i + 1))
    done
done
while [ "$n" -lt 100 ]; do
    grep -q "^#$n result=0 status=404 bytes=[1-9][0-9]* url=$base/nope\$" "$dir/log" || fail "404 line $n"
    n=$((n + 1))
done
passed=$((passed + 1))

# 100 GETs over at most two connections: the others wait for one and then reuse it, so the same
# socket is removed from the event loop and announced again many times.
run -c 2 -n 50 "$base/hello.txt" "$base/words.txt"
[ "$rc" -eq 0 ] || fail "connection-limit run exit $rc: $(cat "$dir/err")"
n=0
while [ "$n" -lt 100 ]; do
    f=hello.txt
    [ "$n" -ge 50 ] && f=words.txt
    expect_line "$n" "result=0 status=200 bytes=$(wc -c < "$doc/$f") url=$base/$f"
    n=$((n + 1))
done
passed=$((passed + 1))
echo "$passed passed, 0 failed"
