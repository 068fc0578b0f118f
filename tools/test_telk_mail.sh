#!/bin/sh
# Runs the bundled tool's mail options against the exim and dovecot of the integration tests
# (TELK_TEST_EXIM_DIR and TELK_TEST_DOVECOT_DIR name their directories). Skips without them.
set -eu
tool=$1
E=${TELK_TEST_EXIM_DIR:-}
D=${TELK_TEST_DOVECOT_DIR:-}
[ -n "$E" ] && [ -f "$E/port" ] && [ -n "$D" ] && [ -f "$D/port_pop3" ] || { echo "test_telk_mail: no servers, skipped"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
run() {
    set +e
    "$tool" "$@" > "$dir/out" 2> "$dir/err"
    rc=$?
    set -e
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit status $rc, expected $1; stderr: $(cat "$dir/err")"; }

smtp="smtp://127.0.0.1:$(cat "$E/port")/tool.test"
id="X-Tool-Case: $$-$(date +%s%N)"
printf '%s\r\nSubject: from the tool\r\n\r\n.a dot line\r\nend\r\n' "$id" > "$dir/mail.txt"
run -s -u telkuser:telkpass --login-options AUTH=LOGIN --sasl-ir --ssl-reqd --cacert "$E/certs/ca.pem" \
    --mail-from sender@tool.test --mail-rcpt refused@localhost --mail-rcpt telkuser@localhost \
    --mail-rcpt-allowfails -T "$dir/mail.txt" "$smtp"
expect_rc 0 "mail"
i=0
while [ $i -lt 500 ] && ! grep -q "$id" "$E/mail/telkuser" 2>/dev/null; do sleep 0.01; i=$((i + 1)); done
grep -q "^\.a dot line$" "$E/mail/telkuser" || fail "mail: not delivered with its dot line"

run -s -X EXPN --mail-rcpt list@localhost "$smtp"
expect_rc 0 "EXPN"
grep -q "postmaster@localhost" "$dir/out" || fail "EXPN: no member in $(cat "$dir/out")"

pop3="pop3://127.0.0.1:$(cat "$D/port_pop3")"
run -s -u telkuser:telkpass --login-options AUTH=+APOP "$pop3/1"
expect_rc 0 "RETR"
cmp -s "$dir/out" "$D/messages/1.msg" || fail "RETR: other bytes"
echo "test_telk_mail: ok"
