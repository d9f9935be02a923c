#!/bin/bash
# Loads the firewall recipe that operators are given (tavrin-firewall.nft), as shipped, in a
# private network namespace laid out like the ship, and checks against the real server that it
# lets through exactly what it promises. The log host has two interfaces, each a veth pair to a
# namespace of this script's own:
#
#   log host                         science side (sci)            navigation side (nav)
#   sci0 198.51.100.1/24  <------->  198.51.100.21  a logger on the list
#                                    198.51.100.30  a host off the list
#   nav0 192.0.2.1/24     <----------------------------------->  192.0.2.10  the GPS
#                                                                 192.0.2.20  the ROV's navigation
#
# Forged datagrams leave raw sockets with whatever source address a check needs. The addresses
# are documentation ranges, and exist only inside these namespaces.
#
#   packaging/test_firewall.sh SERVER_BINARY
#
# Exit 0: passed; 1: failed; 77: no root, no nft or no network namespaces here.
set -u -o pipefail

server=$(realpath "${1:?usage: $0 SERVER_BINARY}")
recipe=$(dirname "$(realpath "$0")")/tavrin-firewall.nft

if [ -z "${TAVRIN_IN_NETNS:-}" ]; then
    for program in nft unshare nsenter ip python3; do
        command -v "$program" >/dev/null || { echo "SKIP: $program is missing"; exit 77; }
    done
    if ! unshare --net true 2>/dev/null; then
        echo "SKIP: cannot create a network namespace (needs root)"
        exit 77
    fi
    # Everything below runs where only a private loopback exists.
    TAVRIN_IN_NETNS=1 exec unshare --net "$0" "$@"
fi

work=$(mktemp -d)
server_pid=""
declare -A side_pid
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    for pid in "${side_pid[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

# A side is a namespace held open by a sleeping process; its end of the pair is called eth0.
make_side() {  # name, log host's interface, log host's address, side's addresses...
    local name=$1 here=$2 here_address=$3
    shift 3
    unshare --net sleep 300 &
    local pid=$!
    side_pid[$name]=$pid
    for _ in $(seq 100); do
        [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
        sleep 0.05
    done
    ip link add "$here" type veth peer name eth0 netns "/proc/$pid/ns/net" || fail "veth $here"
    ip addr add "$here_address" dev "$here"
    ip link set "$here" up
    on "$name" ip link set lo up
    for address in "$@"; do on "$name" ip addr add "$address" dev eth0; done
    on "$name" ip link set eth0 up
}
on() {  # side, command...
    local name=$1
    shift
    nsenter --net="/proc/${side_pid[$name]}/ns/net" "$@"
}

ip link set lo up
make_side sci sci0 198.51.100.1/24 198.51.100.21/24 198.51.100.30/24
make_side nav nav0 192.0.2.1/24 192.0.2.10/24 192.0.2.20/24
# The kernel drops a loopback source from outside by itself, unless told to route it and to
# accept the host's own addresses as sources (kube-proxy sets the first, for one). Told so here,
# so that the recipe is seen to drop it without the kernel's help.
echo 1 >/proc/sys/net/ipv4/conf/nav0/route_localnet
echo 1 >/proc/sys/net/ipv4/conf/nav0/accept_local

nft -f "$recipe" || fail "nft rejected the recipe"
nft list ruleset >"$work/loaded-once"
# Loading it a second time must replace the table, not fail or double the rules.
nft -f "$recipe" || fail "the recipe cannot be loaded twice"
nft list ruleset | cmp -s - "$work/loaded-once" || fail "loading twice changed the rules"

[ -x "$server" ] || fail "no server at $server"
"$server" >"$work/console" 2>&1 &
server_pid=$!

# What the sides do, each a bounded command:
#   send SRC DST PORT TEXT        one datagram from SRC, which may be any address (raw socket)
#   query SRC DST [SECONDS]       one query from a socket bound to SRC; prints the reply or -
#   poll SRC DST COUNT            COUNT queries, up to ten a second, each waiting for its answer;
#                                 prints how many were answered within a second, and how many
#                                 answers came in all
#   forge SRC DST RATE SECONDS    queries from SRC, forged, RATE a second, until killed or SECONDS;
#                                 prints "forging" once the first is sent
cat >"$work/side.py" <<'EOF'
import socket, struct, sys, time

def raw_send(src, dst, port, payload):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    udp = struct.pack("!HHHH", 40000, port, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return s, ip + udp

def bound(src, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    s.settimeout(timeout)
    return s

what, src, dst = sys.argv[1:4]
if what == "send":
    s, datagram = raw_send(src, dst, int(sys.argv[4]), sys.argv[5].encode())
    s.sendto(datagram, (dst, 0))
elif what == "query":
    with bound(src, float(sys.argv[4]) if len(sys.argv) > 4 else 0.5) as s:
        s.sendto(b"STATUS", (dst, 8080))
        try:
            print(s.recv(65536).decode())
        except socket.timeout:
            print("-")
elif what == "poll":
    in_time = total = 0
    with bound(src, 1.0) as s:
        due = time.monotonic()
        for _ in range(int(sys.argv[4])):
            s.setblocking(False)
            try:
                while s.recv(65536):
                    total += 1  # an answer to no query of this round
            except BlockingIOError:
                pass
            s.sendto(b"STATUS", (dst, 8080))
            s.settimeout(1.0)
            try:
                s.recv(65536)
                in_time += 1
                total += 1
            except socket.timeout:
                pass
            due += 0.1
            time.sleep(max(due - time.monotonic(), 0))
    print(in_time, total)
elif what == "forge":
    rate, seconds = int(sys.argv[4]), float(sys.argv[5])
    s, datagram = raw_send(src, dst, 8080, b"STATUS")
    gap, start = 1.0 / rate, time.monotonic()
    for i in range(int(rate * seconds)):
        s.sendto(datagram, (dst, 0))
        if i == 0:
            print("forging", flush=True)
        time.sleep(max(start + (i + 1) * gap - time.monotonic(), 0))
EOF
side() { on "$1" python3 "$work/side.py" "${@:2}"; }

failures=0
check() {  # what, then a command that succeeds when it holds
    local what=$1
    shift
    if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}
# The server flushes this line for every query it takes in.
queries_served() { grep -c "Received message from client" "$work/console"; }
field() { side sci query 198.51.100.21 198.51.100.1 2.0 | cut -d, -f"$1"; }
is() { [ "$1" = "$2" ] || { echo "      got '$1', want '$2'"; false; }; }
# Datagrams are taken in order: once a query sent after them is answered, they were taken.
settle() { side sci query 198.51.100.21 198.51.100.1 2.0 >/dev/null; }

deadline=$((SECONDS + 10))
until [ "$(side sci query 198.51.100.21 198.51.100.1 0.2)" != "-" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the logger on the list never got an answer"
done

zda='$GPZDA,080700.00,05,03,2024,00,00'
gga='$GPGGA,080659.00,1230.00738,S,04500.01926,W,1,08,0.9,850.25,M,,M,,'

# Sentences: only from the listed instruments, only on the instruments' interface.
side sci send 198.51.100.30 198.51.100.1 38002 "$zda"
side nav send 192.0.2.20 192.0.2.1 38002 "$zda"  # the vehicle may not send ship sentences
side sci send 192.0.2.10 198.51.100.1 38002 "$zda"  # the GPS's address, on the science side
settle
check "ship sentences from anyone but the ship's equipment are dropped" is "$(field 2)" 0
side nav send 192.0.2.10 192.0.2.1 38002 "$zda"
settle
check "ship sentences from the ship's equipment arrive" is "$(field 2)" 1709626020

side sci send 198.51.100.30 198.51.100.1 20289 "$gga"
side nav send 192.0.2.10 192.0.2.1 20289 "$gga"  # nor the ship's equipment vehicle sentences
side sci send 192.0.2.20 198.51.100.1 20289 "$gga"  # the ROV's address, on the science side
settle
check "vehicle sentences from anyone but the vehicle's navigation are dropped" \
    is "$(field 16)" 0.000000
side nav send 192.0.2.20 192.0.2.1 20289 "$gga"
settle
check "vehicle sentences from the vehicle's navigation arrive" is "$(field 16)" -12.500123

# Queries: only from the loggers on the list.
check "a logger on the list gets an answer" test "$(side sci query 198.51.100.21 198.51.100.1)" != -
check "the log host itself gets an answer" \
    test "$(python3 "$work/side.py" query 127.0.0.1 127.0.0.1)" != -
before=$(queries_served)
check "a host off the list gets no answer" is "$(side sci query 198.51.100.30 198.51.100.1)" -
settle
check "and its query never reaches the server" is $(($(queries_served) - before)) 1

# Someone on the navigation side forges the logger's address, 200 queries a second, for as long
# as the logger polls, up to ten times a second. A limit per source address would be spent by
# the forger, and the logger's polls would go unanswered; the forgeries must not reach the
# server at all. An answer is late only when it takes a second: a busy machine delays answers
# by tens of milliseconds, a query the server never takes in never gets one.
before=$(queries_served)
# Started by itself, not through a function, so that $! is the forger and can be stopped.
nsenter --net="/proc/${side_pid[nav]}/ns/net" \
    python3 "$work/side.py" forge 198.51.100.21 192.0.2.1 200 60 >"$work/forger.out" &
forger=$!
# The polls begin once the forgeries are on their way.
deadline=$((SECONDS + 10))
until grep -q forging "$work/forger.out"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the forger never started"
    sleep 0.05
done
read -r in_time total < <(side sci poll 198.51.100.21 198.51.100.1 50)
kill "$forger"
wait "$forger" 2>/dev/null
settle
echo "      the logger, forged 200 a second: $in_time of 50 polls answered in time, $total answers"
check "a forged logger's own polls are answered (at least 45 of 50)" test "$in_time" -ge 45
check "and no forgery reached the server" is $(($(queries_served) - before)) 51

# A loopback source from outside: the host itself is on the list as 127.0.0.1.
before=$(queries_served)
side nav send 127.0.0.1 192.0.2.1 8080 STATUS
side nav send 127.0.0.1 192.0.2.1 38002 "$zda"
settle
check "a forged loopback source is dropped" is $(($(queries_served) - before)) 1

if [ "$failures" -ne 0 ]; then
    echo "--- rules as loaded"
    nft list ruleset
    exit 1
fi

# The output rule is the second line of defence: even if some other rule lets a stranger's
# query in, the reply does not leave for an address off the list.
nft insert rule inet tavrin input udp dport 8080 accept
reply=$(side sci query 198.51.100.30 198.51.100.1)
[ "$reply" = "-" ] || fail "a reply left for a host off the list"
echo "ok    replies to strangers are stopped on the way out"
echo "firewall recipe: all checks passed"
