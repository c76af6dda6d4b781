#!/usr/bin/env bash
# Runs a command where the name service never answers, as on a show network whose name server
# is down: in a private network and mount namespace with only a loopback interface, whose
# /etc/resolv.conf names 127.0.0.1 (where the tests' own SilentNameServer takes the queries).
# With "hosts: files dns" in /etc/nsswitch.conf, "localhost" still answers from /etc/hosts,
# which is a copy of the machine's that the tests may add names to, as a network that comes up
# late teaches the machine a name; the machine's own file is never touched.
#
# A lookup waits for one 30-second answer and does not retry, so that it outlasts any test that
# does not make its server answer. Exits with 77, the tests' "skipped", and the reason, where the
# machine refuses the namespace (not root, or namespaces disabled).
set -uo pipefail

skip() {
    echo "skipped: $1"
    exit 77
}

if [[ "${1:-}" != --inside ]]; then
    reason=$(unshare --net --mount true 2>&1) ||
        skip "no private network and mount namespace here: $reason"
    exec unshare --net --mount -- "$0" --inside "$@"
fi
shift

reason=$(ip link set lo up 2>&1) || skip "cannot bring the loopback interface up: $reason"
conf=$(mktemp) || skip "no temporary file for resolv.conf"
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$conf"
reason=$(mount --bind "$conf" /etc/resolv.conf 2>&1) ||
    { rm -f "$conf"; skip "cannot mount a resolv.conf of its own: $reason"; }
# The mount keeps the file's content; its name is no longer needed.
rm -f "$conf"
hosts=$(mktemp) || skip "no temporary file for the hosts file"
cp /etc/hosts "$hosts"
# Readable by every user, as the machine's own is.
chmod 644 "$hosts"
reason=$(mount --bind "$hosts" /etc/hosts 2>&1) ||
    { rm -f "$hosts"; skip "cannot mount a hosts file of its own: $reason"; }
rm -f "$hosts"
export TANDREL_SILENT_NAME_SERVICE=1
exec "$@"
