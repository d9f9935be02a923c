#!/bin/bash
# The README's two commands on a machine that has nothing: a minimal Debian root made from
# Debian's own packages (debootstrap --variant=minbase), a clean clone of this checkout's HEAD
# under /root (mode 700), and, as root inside it, `./run` until the server answers, then
# `./run test`. Both run chrooted in mount and PID namespaces of their own, on the host's
# network (apt-get needs the mirror; the tests make their own network namespaces). Nothing
# may be left running in the root afterwards, and the packages may have enabled no daemon.
#
#   tests/fresh/check_fresh.sh          (make check-fresh)
#
# Environment:
#   FRESH_WORK    the folder to work in (a new one under /var/tmp otherwise); kept afterwards
#                 with its logs: run.log, test.log, summary.txt
#   FRESH_BASE    a root made by an earlier `debootstrap --variant=minbase bookworm`, copied
#                 in place of making a new one
#   FRESH_MIRROR  the Debian mirror (the host's first one otherwise)
#   FRESH_FIRST_ANSWER_LIMIT, FRESH_TEST_LIMIT   seconds each command may take (3600, 43200)
#
# Exit 0: the server answered and every test passed; 1: either did not; 2: the root could not
# be made. It needs root and the server's port 8080 free on the host for the first command.
set -u -o pipefail

src=$(git -C "$(dirname "$(realpath "$0")")" rev-parse --show-toplevel) || exit 2
[ "$(id -u)" -eq 0 ] || { echo "check-fresh: needs root (debootstrap, chroot, namespaces)"; exit 2; }
for program in debootstrap unshare chroot git python3; do
    command -v "$program" >/dev/null || { echo "check-fresh: $program is missing"; exit 2; }
done

work=${FRESH_WORK:-$(mktemp -d /var/tmp/tavrin-fresh.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
root=$work/root
summary=$work/summary.txt
first_limit=${FRESH_FIRST_ANSWER_LIMIT:-3600}
test_limit=${FRESH_TEST_LIMIT:-43200}
mirror=${FRESH_MIRROR:-$(sed -n 's/^URIs: *\([^ ]*\/debian\)$/\1/p; s/^deb  *\(http[^ ]*\/debian\)  *bookworm .*/\1/p' \
    /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null | head -1)}
mirror=${mirror:-http://deb.debian.org/debian}

say() { echo "check-fresh: $*" | tee -a "$summary"; }
: >"$summary"

if [ -e "$root" ]; then
    echo "check-fresh: $root exists; give an empty FRESH_WORK"
    exit 2
fi
if [ -n "${FRESH_BASE:-}" ]; then
    say "root copied from $FRESH_BASE"
    cp -a "$FRESH_BASE" "$root" || exit 2
else
    say "making a minimal Debian 12 root from $mirror"
    if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
        tail -20 "$work/debootstrap.log"
        exit 2
    fi
fi
say "root: $(chroot "$root" dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed') packages"

# A clean clone of what is committed, as a user gets it, in root's own home (mode 700).
commit=$(git -C "$src" rev-parse HEAD)
git clone --quiet --no-hardlinks "$src" "$root/root/tavrin" || exit 2
git -C "$root/root/tavrin" checkout --quiet "$commit" || exit 2
chmod 700 "$root/root"
say "clone of $commit in /root/tavrin"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A site whose traffic passes a proxy that inspects it has a certificate authority of its own,
# which its machines trust: the root gets the host's, where Debian's ca-certificates takes them
# in when it is installed, as an administrator there would set up any new machine. Without it
# the tests' fetch from npm's registry fails on the proxy's certificate.
if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    say "the host's own certificate authorities: $(cd /usr/local/share/ca-certificates && echo *.crt)"
fi

# Runs "$@" chrooted in the root, in mount and PID namespaces of its own: /proc, /sys, /dev
# and /run are mounted there and vanish with the namespace, as does every process left.
# It replaces the shell that calls it: call it in a subshell.
in_root() {
    exec unshare --mount --pid --fork --kill-child --propagation private -- /bin/bash -c '
        root=$1; shift
        mount -t proc proc "$root/proc" &&
        mount -t sysfs sysfs "$root/sys" &&
        { mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup" 2>/dev/null || true; } &&
        mount --rbind /dev "$root/dev" &&
        mount -t tmpfs -o mode=755 tmpfs "$root/run" &&
        mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" || exit 2
        exec chroot "$root" "$@"' in_root "$root" "$@"
}

# The first command: from nothing to a server that answers the header query.
if python3 - <<'EOF'; then
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind(("0.0.0.0", 8080))
except OSError:
    sys.exit(0)
sys.exit(1)
EOF
    say "port 8080 is taken on this host: the first command's server could not bind it"
    exit 2
fi
start=$(date +%s)
in_root /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/sh -c 'cd /root/tavrin && exec ./run' >"$work/run.log" 2>&1 &
run_pid=$!
answer=$(python3 - "$first_limit" "$run_pid" <<'EOF'
import os, socket, sys, time
limit, pid = float(sys.argv[1]), int(sys.argv[2])
start = time.monotonic()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
while time.monotonic() - start < limit:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        print("the command ended"); sys.exit(1)
    try:
        s.sendto(b"HEADER", ("127.0.0.1", 8080))
        reply = s.recv(4096)
        if len(reply) == 512 and reply.startswith(b"LOGHOST.SYSTEM.UTC,"):
            print("answered"); sys.exit(0)
    except OSError:
        time.sleep(0.5)
print("no answer in time"); sys.exit(1)
EOF
)
first_status=$?
first_seconds=$(( $(date +%s) - start ))
kill -KILL "$run_pid" 2>/dev/null   # unshare (which ignores SIGTERM): its child, and with it the namespace, goes too
wait "$run_pid" 2>/dev/null
if [ "$first_status" -eq 0 ]; then
    say "first command (./run): the server answered the header query after ${first_seconds} s"
else
    tail -30 "$work/run.log"
    say "first command (./run): FAILED after ${first_seconds} s: $answer (see $work/run.log)"
fi
packages_after_run=$(chroot "$root" dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed')
say "packages after ./run: $packages_after_run"

# The second command: every test. Its namespace ends when it does; what it left running is
# listed first.
start=$(date +%s)
(in_root /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TEST_LIMIT="$test_limit" /bin/bash -c '
        cd /root/tavrin && timeout "$TEST_LIMIT" ./run test
        status=$?
        echo "status of ./run test: $status"
        left=$(for p in /proc/[0-9]*; do
                   pid=${p#/proc/}
                   [ "$pid" -eq 1 ] || [ "$pid" -eq $$ ] || [ "$pid" -eq $BASHPID ] && continue
                   echo "$pid $(tr "\0" " " <"$p/cmdline" 2>/dev/null)"
               done)
        if [ -n "$left" ]; then echo "left running by the tests:"; echo "$left"; fi
        exit $status') >"$work/test.log" 2>&1
test_status=$?
test_seconds=$(( $(date +%s) - start ))
packages_after_test=$(chroot "$root" dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed')
grep -E '^[0-9]+% tests passed|tests failed|^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess)' "$work/test.log" |
    tee -a "$summary"
if [ "$test_status" -eq 0 ]; then
    say "second command (./run test): passed in ${test_seconds} s"
else
    tail -30 "$work/test.log"
    say "second command (./run test): FAILED (status $test_status) after ${test_seconds} s (see $work/test.log)"
fi
say "packages after ./run test: $packages_after_test"

# No daemon enabled at boot, nothing left running.
services_status=0
for unit in influxdb avahi-daemon; do
    state=$(chroot "$root" systemctl is-enabled "$unit" 2>/dev/null)
    say "systemctl is-enabled $unit: ${state:-not installed}"
    case $state in enabled | enabled-runtime) services_status=1 ;; esac
done
enabled=$(chroot "$root" systemctl list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null |
    awk '{print $1}' | tr '\n' ' ')
say "enabled units in the root: ${enabled:-none}"
if grep -q '^left running by the tests:' "$work/test.log"; then
    say "processes were left running (see $work/test.log)"
    services_status=1
fi

[ "$first_status" -eq 0 ] && [ "$test_status" -eq 0 ] && [ "$services_status" -eq 0 ]
