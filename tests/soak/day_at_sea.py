#!/usr/bin/env python3
"""A day at sea, accelerated: the whole system run for a simulated day while the ship's
ordinary faults happen to it, then judged against a table of checks.

    tests/soak/day_at_sea.py BUILD_DIR          (make soak-day runs it on build/release)

SOAK_DAY_HOURS (24) is the length of the simulated day and SOAK_DAY_SPEED (48) how many
simulated seconds pass in a real one, so the default day takes half an hour. A shorter day
keeps every fault and every check: the schedule and the faults' lengths shrink with it, but
for the held console and the stalled server, whose effects take real time.

The clock is libfaketime's: every program runs with its clock `SPEED` times faster than the
real one, all from one start shared through libfaketime's shared memory, so they agree on the
time. Sleeps and the time-outs of poll, ppoll and select shrink by the same factor. The
instruments (navreplay and the script's own senders) keep the true time. The server's clock
alone is stepped and slewed, through a timestamp file libfaketime reads at every clock call:
libfaketime moves CLOCK_MONOTONIC with CLOCK_REALTIME, which a real step never does, so a
program that paces itself by the monotonic clock would see its clock jump back an hour. The
server reads only the wall clock, and it is the one whose clock reaches every data age.

Everything runs in two network namespaces made here: the log host (server, bridges, logger,
display) and the instruments' network (the GNSS converter's TCP port, the vehicle's
navigation), joined by a veth pair; the gyro is on a pseudo-terminal. Every process and both
namespaces are removed on exit, on Ctrl-C and on failure. Logs stay in BUILD_DIR/soak-day/.
"""
import contextlib
import ctypes
import datetime
import glob
import json
import os
import pty
import re
import signal
import socket
import subprocess
import sys
import threading
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
HOURS = float(os.environ.get("SOAK_DAY_HOURS", "24"))
SPEED = float(os.environ.get("SOAK_DAY_SPEED", "48"))
DAY = HOURS * 3600.0  # simulated seconds
SCALE = HOURS / 24.0  # the schedule and the faults' lengths, against a full day
LOGS = os.path.join(BUILD, "soak-day")
TAG = str(os.getpid())
HOST_NS, INSTR_NS = "soakday-host-" + TAG, "soakday-instr-" + TAG
HOST_IP, INSTR_IP = "192.0.2.1", "192.0.2.2"
HOST_IF, INSTR_IF = "sd-host", "sd-instr"
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
# libfaketime 0.9.10 shrinks a ppoll time-out only when it is a second or more: a shorter one
# reaches the kernel as it was given, so a program that waits in ppoll for less than a second
# at a time (navdisplay, all day) runs at its real pace. This ppoll, preloaded before
# libfaketime, shrinks every time-out itself.
PPOLL_SHIM = r"""
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask) {
    static double speed = 0;
    if (speed == 0) {
        const char *text = getenv("SOAK_DAY_PPOLL_SPEED");
        speed = text ? atof(text) : 1;
    }
    struct timespec shrunk, *limit = NULL;
    if (timeout) {
        double s = (timeout->tv_sec + timeout->tv_nsec / 1e9) / speed;
        shrunk.tv_sec = (time_t)s;
        shrunk.tv_nsec = (long)((s - (double)shrunk.tv_sec) * 1e9);
        limit = &shrunk;
    }
    return (int)syscall(SYS_ppoll, fds, n, limit, mask, _NSIG / 8);
}
"""
LOGGER_INTERVAL = 10  # simulated seconds between the logger's polls
MAX_AGE = 30  # the stale limit the monitor judges the ship's data by
CLOCK_TOLERANCE = 2  # navquery's default: how far ahead of the host clock data may be
# How late a sentence may show in an age, or a record reach the script: a real second on a
# busy machine, whatever the speed-up. Data are never judged fresher than the clock allows.
LATENCY = SPEED * 1.0

HEADER = ("LOGHOST.SYSTEM.UTC,SHIP.GPS.TIME,ROV.PRESSURE,ROV.CTD.PRESSURE,SHIP.GPS.LAT,"
          "SHIP.GPS.LON,SHIP.GPS.DIFFERENTIAL,SHIP.GPS.HORIZONTAL_VELOCITY,SHIP.GPS.HDOP,"
          "SHIP.GYRO.DEGREES.UTC,SHIP.GYRO.DEGREES,SHIP.WIND.TRUE_SPEED.UTC,SHIP.WIND.TRUE_SPEED,"
          "SHIP.WIND.TRUE_DIRECTION,ROV.POSITION.LAT.UTC,ROV.POSITION.LAT,ROV.POSITION.LON,"
          "ROV.KELTO.DEPTH,ROV.HEADING,ROV.PITCH,ROV.ROLL,ROV.ALTITUDE,"
          "LOGHOST.SYSTEM.CLOCKTIME.YEAR,LOGHOST.SYSTEM.CLOCKTIME.YEARDAY,"
          "LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING,LOGHOST.SYSTEM.CLOCKTIME.TIMEZONE").split(",")
NO_ITEM_FIELDS = {3, 4, 12, 13, 14, 19, 20, 21, 22}  # 1-based
NUMBER = re.compile(r"-?\d+(\.\d{6})?$")
TIMESTRING = re.compile(r"(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                        r"[ \d]\d \d\d:\d\d:\d\d \d{4}$")


def hours(h):
    """A time of the full day's schedule, in simulated seconds of this day."""
    return h * 3600.0 * SCALE


def minutes(m):
    """A fault's length on the full day, in simulated seconds of this day."""
    return m * 60.0 * SCALE


# ---------------------------------------------------------------------------------------------
# The faults. One line each: when (hours into a full day), what, for how long (simulated
# minutes of a full day), and the parameter. The schedule is printed before the day starts.
FAULTS = [
    (1.0, "display_storm", 0, 200),       # 200 display clients come and go, 20 of them slowloris
    (1.5, "kill_logger", 0, None),        # the logger SIGKILLed and started again: every 3 h
    (2.0, "clock_step", 0, +3600),        # the time service steps the server's clock +1 h
    (3.0, "clock_step", 0, -3600),        # ... and back, -1 h
    (4.0, "silence", 10, "gnss"),         # an instrument silent 10 min, then its backlog at 100x
    (4.5, "kill_logger", 0, None),
    (5.0, "link_down", 2, None),          # the instruments' interface down 2 min, then up
    (6.0, "hold_console", 5, None),       # the console's reader stopped 5 min
    (7.0, "clock_step", 0, -10),          # stepped back 10 s
    (7.2, "clock_slew", 20, +10),         # slewed back to the right time over 20 min
    (7.5, "kill_logger", 0, None),
    (8.0, "silence", 10, "gyro"),
    (9.0, "silence", 10, "vehicle"),
    (10.0, "pause_server", 0.5, None),    # the server stalled 30 s: polls go unanswered
    (10.5, "kill_logger", 0, None),
    (11.0, "engine_outage", 120, None),   # NAVLOG: the engine ashore stopped 2 h; not written yet
    (13.0, "display_storm", 0, 200),
    (13.5, "kill_logger", 0, None),
    (14.0, "clock_step", 0, +3600),
    (15.0, "clock_step", 0, -3600),
    (16.0, "link_down", 2, None),
    (16.5, "kill_logger", 0, None),
    (17.0, "silence", 10, "gnss"),
    (18.0, "hold_console", 20, None),     # long enough to overflow the console's 64 KiB and the pipe's
    (19.0, "clock_step", 0, -10),
    (19.2, "clock_slew", 20, +10),
    (19.5, "kill_logger", 0, None),
    (20.0, "silence", 10, "gyro"),
    (21.0, "silence", 10, "vehicle"),
    (22.5, "kill_logger", 0, None),
]

# The checks, in the order the final table gives them; each is a method of Day below.
CHECKS = [
    ("pace", "every program kept the accelerated clock's pace"),
    ("replies", "every reply the server gave was well-formed (26 fields, the header's names)"),
    ("processes", "no process crashed or restarted except by the script"),
    ("flat", "resident memory and descriptors flat, last hour against the second"),
    ("ages", "ages right around every clock step and silence"),
    ("record", "the record has a row for every answered poll, a gap for every unanswered one"),
    ("console", "the console's dropped-lines count equals what the held reader missed"),
    ("display", "display clients served, slowloris cut, navdisplay still answering"),
    ("engine", "after the outage everything on disk reached the engine, none twice (navlog)"),  # NAVLOG
]
RSS_TOLERANCE_KIB = 512  # a page or two of allocator slack on top of 2 %
FD_TOLERANCE = 2


# ---------------------------------------------------------------------------------------------
libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def in_netns(ns, fn):
    """Runs fn on this thread inside namespace ns: sockets it makes stay there."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns)
        return fn()
    finally:
        libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def nmea(body):
    cs = 0
    for ch in body:
        cs ^= ord(ch)
    return "$%s*%02X\r\n" % (body, cs)


def read_proc(pid):
    """(VmRSS KiB, open descriptors) of pid, or None when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return rss, len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, StopIteration):
        return None


class Role:
    """A program of the day: started, watched, and restarted only when the script says so."""

    def __init__(self, day, name, argv, ns, clock="true", stdin=None, stdout=None, stderr=None):
        self.day, self.name, self.argv, self.ns, self.clock = day, name, argv, ns, clock
        self.stdin, self.stdout, self.stderr = stdin, stdout, stderr
        self.proc = None
        self.killing = None  # the pid the script is ending
        self.ended = []  # (pid, status, by the script)
        self.samples = []  # (simulated time, rss, fds)
        self.instances = 0

    def start(self):
        env = dict(os.environ, LD_PRELOAD=self.day.preload, FAKETIME_SHARED=self.day.shared, TZ="UTC",
                   SOAK_DAY_PPOLL_SPEED="%g" % SPEED)
        if self.clock == "host":  # the stepped clock, read again at every call
            env.update(FAKETIME_TIMESTAMP_FILE=self.day.host_rc, FAKETIME_NO_CACHE="1")
        else:
            env["FAKETIME"] = "+0 x%g" % SPEED
        err = self.stderr or open(os.path.join(LOGS, "%s.err" % self.name), "ab")
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns] + self.argv, env=env,
                                     stdin=self.stdin or subprocess.DEVNULL,
                                     stdout=self.stdout or err, stderr=err,
                                     start_new_session=True)
        self.instances += 1
        return self.proc

    def stop(self, sig=signal.SIGTERM, wait=5):
        if self.proc and self.proc.poll() is None:
            self.killing = self.proc.pid
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.proc.pid, sig)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(wait)
            if self.proc.poll() is None:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.alive()

    def alive(self):
        if self.proc is None:
            return False
        if self.proc.poll() is not None:
            if not any(pid == self.proc.pid for pid, _, _ in self.ended):
                self.ended.append((self.proc.pid, self.proc.returncode, self.proc.pid == self.killing))
            return False
        return True


class Instrument(threading.Thread):
    """A sender of one sentence set each simulated second, in true time. Silent on request;
    what it missed meanwhile it then sends at 100 times its rate, as a converter with a
    buffer does."""

    def __init__(self, day, name, sentences, write, idle=False):
        super().__init__(daemon=True)
        self.day, self.name, self.sentences, self.write = day, name, sentences, write
        self.idle = idle  # sends nothing but its bursts
        self.silent_until = float("inf") if idle else None
        self.sent = self.failed = self.burst = 0

    def run(self):
        next_second = int(self.day.true_now())
        while not self.day.stopping.is_set():
            now = self.day.true_now()
            if self.silent_until == float("inf"):
                next_second = int(now) + 1
                time.sleep(0.01)
                continue
            if self.silent_until is not None:
                if now < self.silent_until:
                    time.sleep(0.01)
                    continue
                self.silent_until = None
                # The backlog, 100 simulated seconds of it per simulated second.
                gap = 1.0 / (100 * SPEED)
                while next_second < int(self.day.true_now()) and not self.day.stopping.is_set():
                    self.send(next_second)
                    self.burst += 1
                    next_second += 1
                    time.sleep(gap)
                if self.idle:
                    self.silent_until = float("inf")
                continue
            while next_second <= now:
                self.send(next_second)
                next_second += 1
            time.sleep(0.005)

    def send(self, second):
        for text in self.sentences(second):
            try:
                self.write(text.encode())
                self.sent += 1
            except OSError:
                self.failed += 1


def gnss_sentences(t):
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    hms = d.strftime("%H%M%S") + ".00"
    return [nmea("GNZDA,%s,%02d,%02d,%04d,00,00" % (hms, d.day, d.month, d.year)),
            nmea("GNGGA,%s,3645.000000,N,12203.000000,W,1,10,0.9,15.0,M,0.0,M,," % hms),
            nmea("GNVTG,090.00,T,,M,2.00,N,3.70,K,A")]


def gyro_sentences(t):
    return [nmea("HEHDT,%06.2f,T" % (t % 360))]


def vehicle_sentences(t):
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    return [nmea("GPGGA,%s.00,3645.000000,N,12203.000000,W,1,08,1.0,500.00,M,,M,,"
                 % d.strftime("%H%M%S"))]


class Day:
    def __init__(self):
        self.stopping = threading.Event()
        self.roles = {}
        self.instruments = {}
        self.events = []  # (simulated time, text) as the faults happened
        self.offsets = [(0.0, 0.0)]  # (simulated time, server clock offset) from then on
        self.fresh_breaks = []  # (from, to) simulated: the ship's age is not foreseen
        self.silences = []  # (from, to) simulated: no $GPZDA sent, so the ship's age grows
        self.holds = []
        self.storms = []
        self.monitors = []  # (simulated time, expected status or None, status, age)
        self.logger_lines = []  # (instance, real time, stream, line)
        self.host_rc = os.path.join(LOGS, "server-clock.rc")
        self.shared = None
        self.preload = LIBFAKETIME
        self.holder = None
        self.t0 = None
        self.navlog = os.path.exists(os.path.join(BUILD, "tools", "navlog"))

    # -- time -----------------------------------------------------------------------------
    def sim(self, real=None):
        return ((time.time() if real is None else real) - self.t0) * SPEED

    def true_now(self):
        """The instruments' clock: what libfaketime gives the unstepped programs."""
        r = time.time()
        return self.start_real + SPEED * (r - self.start_real)

    def offset_at(self, s):
        off = 0.0
        for at, value in self.offsets:
            if at <= s:
                off = value
        return off

    def offsets_near(self, s):
        """The offsets the server's clock may have had for a record taken about s."""
        return [self.offset_at(s - LATENCY)] + [v for at, v in self.offsets if s - LATENCY < at <= s + LATENCY]

    def set_offset(self, value):
        # Noted before the file changes: a record judged by its time then sees both offsets.
        if self.t0 is not None:
            self.offsets.append((self.sim(), value))
        tmp = self.host_rc + ".tmp"
        with open(tmp, "w") as f:
            f.write("%+.3f x%g\n" % (value, SPEED))
        os.rename(tmp, self.host_rc)  # libfaketime reads it at every call: never half written

    # -- set-up ---------------------------------------------------------------------------
    def setup(self):
        os.makedirs(LOGS, exist_ok=True)
        for old in glob.glob(os.path.join(LOGS, "*")):
            os.remove(old)
        for ns in (HOST_NS, INSTR_NS):
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "link", "add", HOST_IF, "netns", HOST_NS, "type", "veth", "peer", "name", INSTR_IF,
            "netns", INSTR_NS)
        run("ip", "-n", HOST_NS, "addr", "add", HOST_IP + "/24", "dev", HOST_IF)
        run("ip", "-n", INSTR_NS, "addr", "add", INSTR_IP + "/24", "dev", INSTR_IF)
        run("ip", "-n", HOST_NS, "link", "set", HOST_IF, "up")
        run("ip", "-n", INSTR_NS, "link", "set", INSTR_IF, "up")
        # Counters of what reaches the server: each query and each vehicle datagram makes two
        # and one console lines, each $GPZDA one; the lines the reader got are judged by them.
        subprocess.run(["ip", "netns", "exec", HOST_NS, "nft", "-f", "-"], check=True, input=(
            "table inet soakday { chain input { type filter hook input priority 0;\n"
            " udp dport 8080 counter\n"
            " udp dport 38002 @th,64,48 0x2447505a4441 counter\n"
            " udp dport 20289 counter\n}\n}\n").encode())
        self.set_offset(0.0)
        shim = os.path.join(LOGS, "ppoll-shim")
        with open(shim + ".c", "w") as f:
            f.write(PPOLL_SHIM)
        run("cc", "-O2", "-shared", "-fPIC", "-o", shim + ".so", shim + ".c")
        self.preload = shim + ".so " + LIBFAKETIME
        # One process holds libfaketime's shared start for the whole day; every program started
        # with its FAKETIME_SHARED counts from that start, so they all agree.
        env = dict(os.environ, LD_PRELOAD=LIBFAKETIME, FAKETIME="+0 x%g" % SPEED)
        self.holder = subprocess.Popen(["sh", "-c", 'echo "$FAKETIME_SHARED"; exec sleep infinity'],
                                       env=env, stdout=subprocess.PIPE, start_new_session=True)
        self.shared = self.holder.stdout.readline().decode().strip()
        if not self.shared.startswith("/faketime_sem_"):
            raise RuntimeError("libfaketime gave no shared start: %r" % self.shared)
        env["FAKETIME_SHARED"] = self.shared
        r0 = time.time()
        fake = float(subprocess.run(["date", "+%s.%N"], env=env, capture_output=True,
                                    check=True).stdout)
        r1 = time.time()
        r = (r0 + r1) / 2
        self.start_real = (SPEED * r - fake) / (SPEED - 1)

    # -- the programs ---------------------------------------------------------------------
    def start_programs(self):
        b = BUILD
        self.console_file = open(os.path.join(LOGS, "console.txt"), "wb")
        r, w = os.pipe()
        # The console's reader is a process of its own so that it can be stopped and continued.
        reader = subprocess.Popen(["cat"], stdin=r, stdout=self.console_file, start_new_session=True)
        self.console_reader = reader
        os.close(r)
        self.roles["server"] = Role(self, "server", [b + "/TavrinServer"], HOST_NS, clock="host",
                                    stdout=w)
        self.roles["server"].start()
        os.close(w)
        time.sleep(0.3)
        # The GNSS receiver's converter: a TCP port on the instruments' network.
        self.gnss_listener = in_netns(INSTR_NS, lambda: socket.create_server((INSTR_IP, 4001)))
        self.gnss_conn = None
        threading.Thread(target=self.accept_gnss, daemon=True).start()
        self.instruments["gnss"] = Instrument(self, "gnss", gnss_sentences, self.write_gnss)
        master, slave = pty.openpty()
        os.set_blocking(master, False)
        self.pty_slave = slave
        self.instruments["gyro"] = Instrument(self, "gyro", gyro_sentences,
                                              lambda data: os.write(master, data))
        vehicle_sock = in_netns(INSTR_NS, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self.instruments["vehicle"] = Instrument(
            self, "vehicle", vehicle_sentences, lambda data: vehicle_sock.sendto(data, (HOST_IP, 20289)),
            idle=True)  # navreplay is the vehicle; this sends only what it missed
        for inst in self.instruments.values():
            inst.start()
        self.roles["bridge-tcp"] = Role(self, "bridge-tcp", [
            b + "/tools/navbridge", "--tcp", INSTR_IP + ":4001", "--talker", "GN=GP", "--only",
            "GGA,ZDA,VTG", "--to", "ship", "--stats", "3600"], HOST_NS)
        self.roles["bridge-pty"] = Role(self, "bridge-pty", [
            b + "/tools/navbridge", "--serial", os.ttyname(slave), "--baud", "4800", "--talker",
            "HE=GP", "--only", "HDT", "--to", "ship", "--stats", "3600"], HOST_NS)
        # The vehicle's navigation; its own ship stream goes to a port nobody reads.
        self.roles["navreplay"] = Role(self, "navreplay", [
            b + "/tools/navreplay", "--simulate", "--host", HOST_IP, "--ship-port", "38099",
            "--dive-depth", "800"], INSTR_NS)
        self.roles["display"] = Role(self, "display", [
            b + "/display/navdisplay", "--listen", "127.0.0.1", "--http-port", "8088", "--history",
            str(max(60, round(3600 * SCALE)))], HOST_NS)
        for name in ("bridge-tcp", "bridge-pty", "navreplay", "display"):
            self.roles[name].start()
        self.roles["logger"] = Role(self, "logger", [
            b + "/tools/navquery", "--watch", "--format", "csv", "--ages", "--interval",
            str(LOGGER_INTERVAL), "--timeout", "2", "--retries", "2"], HOST_NS,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.start_logger()
        if self.navlog:
            print("navlog is built, but its part of the day is not written yet: its checks say so")

    def accept_gnss(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.gnss_listener.accept()
            except OSError:
                return
            old, self.gnss_conn = self.gnss_conn, conn
            if old:
                old.close()

    def write_gnss(self, data):
        if self.gnss_conn is None:
            raise OSError("no converter connection")
        self.gnss_conn.sendall(data)

    def start_logger(self):
        role = self.roles["logger"]
        proc = role.start()
        instance = role.instances
        with open(os.path.join(LOGS, "record-%d.csv" % instance), "wb") as _:
            pass

        def pump(stream, kind):
            path = os.path.join(LOGS, "record-%d.%s" % (instance, "csv" if kind == "out" else "err"))
            with open(path, "ab") as f:
                for line in stream:
                    self.logger_lines.append((instance, time.time(), kind, line.decode().rstrip("\n")))
                    f.write(line)
        threading.Thread(target=pump, args=(proc.stdout, "out"), daemon=True).start()
        threading.Thread(target=pump, args=(proc.stderr, "err"), daemon=True).start()

    # -- the faults -----------------------------------------------------------------------
    def note(self, text):
        s = self.sim()
        self.events.append((s, text))
        print("  %5.2f h  %s" % (s / 3600, text), flush=True)

    def fault_clock_step(self, length, value):
        self.set_offset(self.offset_at(self.sim()) + value)
        self.note("server clock stepped %+d s (offset now %+g s)" % (value, self.offset_at(self.sim())))
        self.monitor_after([20, 120])

    def fault_clock_slew(self, length, value):
        start, steps = self.offset_at(self.sim()), 50
        self.note("server clock slewed %+d s over %.0f simulated min" % (value, length / 60))
        for i in range(1, steps + 1):
            if self.wait_sim(length / steps):
                return
            self.set_offset(start + value * i / steps)
        self.note("slew done (offset now %+g s)" % self.offset_at(self.sim()))
        self.monitor_after([20, 120])

    def fault_silence(self, length, name):
        s = self.sim()
        if name == "vehicle":
            # navreplay is stopped; its missed sentences come as a burst from the script.
            nav = self.roles["navreplay"].proc
            os.kill(nav.pid, signal.SIGSTOP)
            inst = self.instruments["vehicle"]
            before = inst.burst
            inst.silent_until = self.true_now() + length
            self.note("vehicle silent %.0f simulated min, then a 100x burst" % (length / 60))
            self.wait_sim(length + 30)
            os.kill(nav.pid, signal.SIGCONT)
            self.note("vehicle: burst of %d sentences sent, navreplay continued" % (inst.burst - before))
            return
        inst = self.instruments[name]
        before = inst.burst
        inst.silent_until = self.true_now() + length
        if name == "gnss":
            self.silences.append((s, s + length))
            self.fresh_breaks.append((s + length, s + length + 60))
        self.note("%s silent %.0f simulated min, then a 100x burst" % (name, length / 60))
        self.monitor_after([length / 2, length + 120])
        self.wait_sim(length + 60)
        self.note("%s: burst of %d sentences sent" % (name, inst.burst - before))

    def fault_link_down(self, length, _):
        s = self.sim()
        self.fresh_breaks.append((s, s + length + 300))
        run("ip", "-n", HOST_NS, "link", "set", HOST_IF, "down")
        self.note("instruments' interface down for %.0f simulated s" % length)
        self.wait_sim(length)
        run("ip", "-n", HOST_NS, "link", "set", HOST_IF, "up")
        self.note("instruments' interface up")
        self.monitor_after([600])

    def fault_hold_console(self, length, _):
        os.kill(self.console_reader.pid, signal.SIGSTOP)
        s = self.sim()
        self.note("console's reader stopped for %.0f simulated s" % length)
        self.wait_sim(length)
        os.kill(self.console_reader.pid, signal.SIGCONT)
        self.holds.append((s, self.sim()))
        self.note("console's reader reading again")

    def fault_pause_server(self, length, _):
        s = self.sim()
        self.fresh_breaks.append((s, s + length + 60))
        server = self.roles["server"].proc
        os.kill(server.pid, signal.SIGSTOP)
        self.note("server stopped for %.0f simulated s" % length)
        self.wait_sim(length)
        os.kill(server.pid, signal.SIGCONT)
        self.note("server continued")

    def fault_kill_logger(self, length, _):
        self.roles["logger"].stop(signal.SIGKILL)
        self.start_logger()
        self.note("logger SIGKILLed and started again (instance %d)" % self.roles["logger"].instances)

    def fault_engine_outage(self, length, _):
        self.note("engine ashore stopped 2 h: skipped, navlog is not built" if not self.navlog
                  else "engine ashore stopped 2 h: skipped, navlog's part is not written yet")

    def fault_display_storm(self, length, count):
        self.note("%d display clients come and go, %d of them slowloris" % (count, count // 10))
        results = {"ok": 0, "failed": 0, "slow_cut": 0, "slow_kept": 0}
        lock = threading.Lock()

        def client(i):
            slow = i % 10 == 0
            try:
                sock = in_netns(HOST_NS, lambda: socket.create_connection(("127.0.0.1", 8088), 2))
                sock.settimeout(3)
                with sock:
                    if slow:  # a byte every 0.2 real seconds, never the whole request
                        for ch in b"GET /api/l":
                            sock.send(bytes([ch]))
                            if self.stopping.wait(0.2):
                                break
                        try:
                            answer = sock.recv(4096)
                            outcome = "slow_cut" if answer == b"" or answer.startswith(b"HTTP/1.1 408") else "slow_kept"
                        except socket.timeout:
                            outcome = "slow_kept"
                    else:
                        path = ("/api/latest", "/api/config", "/", "/api/history?after=999999")[i % 4]
                        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                      % path).encode())
                        reply = b""
                        while True:
                            chunk = sock.recv(65536)
                            if not chunk:
                                break
                            reply += chunk
                        good = reply.startswith(b"HTTP/1.1 200")
                        if good and path == "/api/latest":
                            body = json.loads(reply.split(b"\r\n\r\n", 1)[1])
                            good = body["record"] is None or len(body["record"]) == 28
                        outcome = "ok" if good else "failed"
            except (OSError, ValueError, KeyError):
                outcome = "slow_cut" if slow else "failed"
            with lock:
                results[outcome] += 1

        threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(count)]
        for i, t in enumerate(threads):
            t.start()
            time.sleep(0.01)
        for t in threads:
            t.join(30)
        results["after"] = self.display_answers()
        self.storms.append(results)
        self.note("display clients: %(ok)d served, %(failed)d failed, %(slow_cut)d slowloris cut, "
                  "%(slow_kept)d slowloris kept; answering after: %(after)s" % results)

    def display_answers(self):
        try:
            sock = in_netns(HOST_NS, lambda: socket.create_connection(("127.0.0.1", 8088), 2))
            with sock:
                sock.settimeout(3)
                sock.sendall(b"GET /api/latest HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                reply = b""
                while chunk := sock.recv(65536):
                    reply += chunk
            return reply.startswith(b"HTTP/1.1 200")
        except OSError:
            return False

    # -- watching -------------------------------------------------------------------------
    def wait_sim(self, seconds):
        """True when the day is being stopped."""
        return self.stopping.wait(seconds / SPEED)

    def monitor_after(self, delays):
        for d in delays:  # simulated seconds from now
            timer = threading.Timer(d / SPEED, self.monitor)
            timer.daemon = True
            timer.start()

    def expected_age(self, s):
        """(low, high) of the ship's data age at simulated time s, or None when the data may
        be old by design (a silence, the link down)."""
        offs = self.offsets_near(s)
        if any(a - LATENCY <= s <= b for a, b in self.fresh_breaks):
            return None
        for a, b in self.silences:
            if a - LATENCY <= s <= b:
                if s < a + LATENCY:
                    return None
                return min(offs) + (s - a) - 1, max(offs) + (s - a) + LATENCY
        return min(offs) - 1, max(offs) + LATENCY

    def monitor(self):
        """One navquery --max-age run: its verdict, the age it judged, and the age foreseen."""
        if self.stopping.is_set():
            return
        role = Role(self, "monitor", [BUILD + "/tools/navquery", "--max-age", str(MAX_AGE), "--source",
                                      "ship", "--format", "csv", "--ages", "--timeout", "2"], HOST_NS,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        before = self.sim()
        proc = role.start()
        out, err = proc.communicate(timeout=30)
        after = self.sim()
        rows = out.decode().splitlines()
        age = None
        if len(rows) == 2 and rows[1].split(",")[-2] != "":
            age = float(rows[1].split(",")[-2])
        spans = [self.expected_age(x) for x in (before, after)]
        span = None if None in spans else (min(v[0] for v in spans), max(v[1] for v in spans))
        self.monitors.append((before, span, proc.returncode, age, err.decode().strip()))

    def sample(self):
        s = self.sim()
        for role in self.roles.values():
            if role.alive():
                got = read_proc(role.proc.pid)
                if got:
                    role.samples.append((s, got[0], got[1]))
                    if not role.alive():
                        role.samples.pop()

    # -- the day --------------------------------------------------------------------------
    def schedule(self):
        rows = []
        for at, kind, length, param in FAULTS:
            # A held console and a stalled server are not shortened: the pipe must fill, and
            # the logger's polls time out, in real time.
            full = kind in ("hold_console", "pause_server")
            rows.append((hours(at), kind, length * 60.0 if full else minutes(length), param))
        return sorted(rows, key=lambda r: r[0])

    def run(self):
        self.setup()
        self.start_programs()
        sched = self.schedule()
        print("A day at sea: %g simulated hours at %gx, about %.0f real minutes; logs in %s"
              % (HOURS, SPEED, DAY / SPEED / 60, LOGS))
        print("Schedule (simulated time into the day):")
        for at, kind, length, param in sched:
            print("  %5.2f h  %-14s %s%s" % (at / 3600, kind, "" if param is None else param,
                                            " for %.0f s" % length if length else ""))
        print("The day:", flush=True)
        self.t0 = time.time()
        threads = []

        def fire(kind, length, param):
            getattr(self, "fault_" + kind)(length, param)

        pending = list(sched)
        next_sample, next_monitor = 0.0, 120.0  # the first monitor once the first $GPZDA is in
        while self.sim() < DAY:
            s = self.sim()
            while pending and pending[0][0] <= s:
                _, kind, length, param = pending.pop(0)
                t = threading.Thread(target=fire, args=(kind, length, param), daemon=True)
                t.start()
                threads.append(t)
            if s >= next_sample:
                self.sample()
                next_sample = s + 60
            if s >= next_monitor:
                threading.Thread(target=self.monitor, daemon=True).start()
                next_monitor = s + 900 * SCALE
            for role in self.roles.values():
                role.alive()  # an unplanned end is noted here and judged at the end
            time.sleep(0.05)
        for t in threads:
            t.join(60)
        self.finish()

    def finish(self):
        """Stops the sources and clients, then has the server flush its console with one last
        query and one last vehicle sentence, so every line it made is counted."""
        self.sample()
        for name in ("logger", "display", "navreplay", "bridge-tcp", "bridge-pty"):
            self.roles[name].alive()
        self.stopping.set()
        for name in ("logger", "display", "navreplay", "bridge-tcp", "bridge-pty"):
            self.roles[name].stop()
        time.sleep(1)
        marker = nmea("GPGGA,000000.00,0000.000000,N,00000.000000,E,0,00,0.0,1.0,M,,M,,")

        def last_words():
            q = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            q.settimeout(2)
            q.sendto(b"status", ("127.0.0.1", 8080))
            with contextlib.suppress(OSError):
                q.recv(2048)
            q.sendto(marker.encode(), ("127.0.0.1", 20289))
            q.close()
        in_netns(HOST_NS, last_words)
        deadline = time.time() + 10
        while time.time() < deadline:
            with open(self.console_file.name, "rb") as f:
                f.seek(max(0, os.path.getsize(self.console_file.name) - 4096))
                if marker.encode() in f.read():
                    break
            time.sleep(0.2)
        self.counters = self.read_counters()
        self.roles["server"].alive()
        self.roles["server"].stop(signal.SIGKILL)
        self.console_reader.wait(10)

    def read_counters(self):
        out = subprocess.run(["ip", "netns", "exec", HOST_NS, "nft", "list", "table", "inet", "soakday"],
                             capture_output=True, check=True).stdout.decode()
        counts = [int(n) for n in re.findall(r"counter packets (\d+)", out)]
        # Datagrams the kernel counted in but dropped on a full receive queue, by the server's
        # socket: the last column of /proc/net/udp.
        drops = {}
        table = subprocess.run(["ip", "netns", "exec", HOST_NS, "cat", "/proc/net/udp"],
                               capture_output=True, check=True).stdout.decode().splitlines()[1:]
        for row in table:
            cells = row.split()
            drops[int(cells[1].split(":")[1], 16)] = int(cells[-1])
        return {"queries": counts[0], "zda": counts[1], "vehicle": counts[2],
                "query_drops": drops[8080], "ship_drops": drops[38002],
                "vehicle_drops": drops[20289]}

    def cleanup(self):
        self.stopping.set()
        for role in self.roles.values():
            if role.proc and role.proc.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(role.proc.pid, signal.SIGCONT)
                    os.kill(role.proc.pid, signal.SIGKILL)
                role.proc.wait()
        reader = getattr(self, "console_reader", None)
        if reader and reader.poll() is None:
            os.kill(reader.pid, signal.SIGCONT)
            reader.kill()
            reader.wait()
        if self.holder and self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait()
        if self.shared:  # the holder was killed, so it left libfaketime's shared memory behind
            for name in self.shared.split():
                for path in ("/dev/shm" + name, "/dev/shm/sem." + name.lstrip("/")):
                    with contextlib.suppress(OSError):
                        os.remove(path)
        for ns in (HOST_NS, INSTR_NS):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)

    # -- the checks -----------------------------------------------------------------------
    def check_pace(self):
        """What each program sent against what the day's length says it sends, so that a
        program libfaketime did not reach (or whose waits did not shrink) shows at once."""
        c = self.counters
        logger_rows = sum(1 for _, _, kind, l in self.logger_lines if kind == "out" and not l.startswith("LOGHOST"))
        expected = {  # sent or made, expected, what sends it
            "vehicle datagrams (navreplay, 1 a simulated second)": (c["vehicle"], DAY),
            "$GPZDA through the TCP bridge (1 a simulated second)": (c["zda"], DAY),
            "queries (navdisplay 1 a second, logger 1 in 10)": (c["queries"], DAY * 1.1),
            "logger rows (1 in 10 simulated seconds)": (logger_rows, DAY / LOGGER_INTERVAL),
        }
        ok, parts = True, []
        for what, (got, want) in expected.items():
            near = 0.9 * want <= got <= 1.1 * want
            ok &= near
            parts.append("%s %d of %d%s" % (what, got, want, "" if near else " OFF"))
        return ok, "; ".join(parts)

    def check_replies(self):
        records = bad = 0
        example = ""
        with open(self.console_file.name, "rb") as f:
            for raw in f:
                line = raw.decode(errors="replace").rstrip("\n")
                if "NO_ITEM" not in line:
                    continue
                records += 1
                fields = line.split(",")
                ok = len(fields) == 26 and fields[25] == "+0" and TIMESTRING.match(fields[24])
                ok = ok and all((f == "NO_ITEM") == (i + 1 in NO_ITEM_FIELDS) for i, f in enumerate(fields[:24]))
                ok = ok and all(NUMBER.match(f) for i, f in enumerate(fields[:24]) if i + 1 not in NO_ITEM_FIELDS)
                if not ok:
                    bad += 1
                    example = example or line
        malformed = [l for (_, _, kind, l) in self.logger_lines if kind == "err" and "malformed" in l]
        headers = [l for (_, _, kind, l) in self.logger_lines if kind == "out" and l.startswith("LOGHOST")]
        bad_headers = [h for h in headers if h.split(",")[:26] != HEADER]
        ok = records > 0 and bad == 0 and not malformed and not bad_headers
        return ok, ("%d records on the console, %d malformed%s; the logger's %d header rows right: %s; "
                    "malformed replies reported by the logger: %d"
                    % (records, bad, (" (" + example[:80] + ")") if example else "", len(headers),
                       "yes" if not bad_headers else "no", len(malformed)))

    def check_processes(self):
        problems, notes = [], []
        for name, role in self.roles.items():
            if name == "monitor":
                continue
            unplanned = [(pid, st) for pid, st, by_us in role.ended if not by_us]
            if unplanned:
                problems.append("%s pid %s ended with status %s" % ((name,) + unplanned[0]))
            notes.append("%s %d" % (name, role.instances))
        ok = not problems
        return ok, ("instances: " + ", ".join(notes) + ("; " + "; ".join(problems) if problems else
                                                        "; nothing ended but by the script"))

    def check_flat(self):
        second = (hours(1), hours(2))
        last = (DAY - hours(1), DAY)
        ok, parts = True, []
        for name, role in self.roles.items():
            a = [x for x in role.samples if second[0] <= x[0] < second[1]]
            b = [x for x in role.samples if last[0] <= x[0] <= last[1]]
            if not a or not b:
                parts.append("%s: no samples" % name)
                ok = False
                continue
            rss_a, rss_b = max(x[1] for x in a), max(x[1] for x in b)
            fd_a, fd_b = max(x[2] for x in a), max(x[2] for x in b)
            flat = rss_b <= rss_a * 1.02 + RSS_TOLERANCE_KIB and fd_b <= fd_a + FD_TOLERANCE
            ok &= flat
            parts.append("%s %d->%d KiB, %d->%d fds%s" % (name, rss_a, rss_b, fd_a, fd_b, "" if flat else " GREW"))
        return ok, "; ".join(parts)

    def check_ages(self):
        judged = wrong = stale = disagree = 0
        details = []
        for s, span, status, age, err in self.monitors:
            if age is None:
                if span is not None:  # no answer outside a stall of the server
                    wrong += 1
                    details.append("at %.2f h navquery --max-age got no age: %s" % (s / 3600, err[:80]))
                continue
            judged += 1
            verdict = 5 if age > MAX_AGE or age < -CLOCK_TOLERANCE else 0
            stale += status == 5
            disagree += "disagree" in err
            if status != verdict or (span is not None and not span[0] <= age <= span[1]):
                wrong += 1
                details.append("at %.2f h navquery --max-age said %s on an age of %g, foreseen %s (%s)"
                               % (s / 3600, status, age, span, err[:80]))
        rows = future = off = 0
        for instance, real, kind, line in self.logger_lines:
            if kind != "out" or line.startswith("LOGHOST"):
                continue
            cells = line.split(",")
            if len(cells) != 28 or cells[26] == "":
                continue
            s, age = self.sim(real), float(cells[26])
            lowest = min(self.offsets_near(s))
            if age < lowest - CLOCK_TOLERANCE - 1:  # fresher than the data can be
                future += 1
                details.append("at %.2f h the ship's age was %g with the clock %+g s off"
                               % (s / 3600, age, lowest))
            span = self.expected_age(s)
            if span is None:
                continue
            rows += 1
            if not span[0] <= age <= span[1]:
                off += 1
                if len(details) < 8:
                    details.append("at %.2f h the ship's age was %g, expected %g to %g" % ((s / 3600, age) + span))
        ok = wrong == 0 and future == 0 and off == 0 and judged > 0
        return ok, ("%d monitor runs judged (%d stale, %d of them with the clocks disagreeing), %d wrong; %d logged ages judged against the clock's offset, "
                    "%d off, %d fresh from the future%s" % (judged, stale, disagree, wrong, rows, off, future,
                                                          ("; " + "; ".join(details[:6])) if details else ""))

    def check_record(self):
        ok, rows, failures, unexplained, malformed = True, 0, 0, [], 0
        by_instance = {}
        for instance, real, kind, line in self.logger_lines:
            by_instance.setdefault(instance, []).append((real, kind, line))
        for instance, lines in sorted(by_instance.items()):
            data = [(r, l) for r, k, l in lines if k == "out" and not l.startswith("LOGHOST")]
            errs = [r for r, k, l in lines if k == "err"]
            rows += len(data)
            failures += len(errs)
            for r, l in data:
                if len(l.split(",")) != 28:
                    malformed += 1
            for (r1, _), (r2, _) in zip(data, data[1:]):
                gap = (r2 - r1) * SPEED
                if gap > 2.5 * LOGGER_INTERVAL + LATENCY and not any(r1 <= e <= r2 for e in errs):
                    unexplained.append("instance %d: %.0f s without a row or a failure at %.2f h"
                                       % (instance, gap, self.sim(r1) / 3600))
        answered = self.counters["queries"]
        ok = rows > 0 and not unexplained and malformed == 0
        return ok, ("%d logger instances, %d rows, %d unanswered polls reported, %d rows malformed, "
                    "%d gaps without a reported failure%s; the server took %d queries in all"
                    % (len(by_instance), rows, failures, malformed, len(unexplained),
                       ("; " + "; ".join(unexplained[:4])) if unexplained else "", answered))

    def check_console(self):
        read = dropped = notices = 0
        with open(self.console_file.name, "rb") as f:
            for raw in f:
                m = re.match(rb"console: (\d+) lines? dropped$", raw.strip())
                if m:
                    notices += 1
                    dropped += int(m.group(1))
                else:
                    read += 1
        c = self.counters
        made = 2 * (c["queries"] - c["query_drops"]) + c["zda"] + (c["vehicle"] - c["vehicle_drops"])
        # A ship datagram the kernel dropped may have been a $GPZDA: exact only when none was.
        least = made - min(c["zda"], c["ship_drops"])
        ok = least <= read + dropped <= made
        ok = ok and dropped > 0 and notices > 0  # the long hold overflowed
        return ok, ("lines made %s (2 x %d queries + %d $GPZDA + %d vehicle echoes), read %d, dropped "
                    "%d in %d notices after %d holds; datagrams the kernel dropped on the server's "
                    "query, ship and vehicle sockets: %d, %d, %d"
                    % (made if least == made else "%d to %d" % (least, made), c["queries"] - c["query_drops"],
                       c["zda"], c["vehicle"] - c["vehicle_drops"], read, dropped, notices, len(self.holds),
                       c["query_drops"], c["ship_drops"], c["vehicle_drops"]))

    def check_display(self):
        if not self.storms:
            return False, "no storm ran"
        ok = all(r["ok"] >= 0.95 * (r["ok"] + r["failed"]) and r["slow_kept"] == 0 and r["after"]
                 for r in self.storms)
        return ok, "; ".join("served %(ok)d, failed %(failed)d, slowloris cut %(slow_cut)d, kept "
                             "%(slow_kept)d, answering after: %(after)s" % r for r in self.storms)

    def check_engine(self):
        return None, ("not run: navlog is not built" if not self.navlog
                      else "not run: navlog is built but its part of the day is not written yet")

    def report(self):
        lines = ["| Check | Result | Figures |", "|---|---|---|"]
        failed = False
        for name, text in CHECKS:
            try:
                ok, figures = getattr(self, "check_" + name)()
            except Exception as e:  # a check that cannot be made fails, with its reason
                ok, figures = False, "could not be checked: %r" % e
            failed |= ok is False
            lines.append("| %s | %s | %s |" % (text, {True: "pass", False: "FAIL", None: "not run"}[ok], figures))
        lines.append("")
        lines.append("Sent by the script's instruments: " + ", ".join(
            "%s %d (%d in bursts, %d failed)" % (n, i.sent, i.burst, i.failed) for n, i in self.instruments.items()))
        lines.append("%g simulated hours in %.1f real minutes" % (HOURS, (time.time() - self.t0) / 60))
        text = "\n".join(lines) + "\n"
        print("\nChecks:\n" + text, end="")
        with open(os.path.join(LOGS, "report.md"), "w") as f:
            f.write(text)
        return 1 if failed else 0


def main():
    if os.geteuid() != 0:
        print("day_at_sea.py makes network namespaces: run it as root", file=sys.stderr)
        return 1
    if not os.path.exists(LIBFAKETIME):
        print("libfaketime is not installed (apt-get install libfaketime)", file=sys.stderr)
        return 1
    day = Day()

    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    try:
        day.run()
        day.cleanup()
        return day.report()
    except KeyboardInterrupt:
        print("stopped", file=sys.stderr)
        return 130
    finally:
        day.cleanup()


if __name__ == "__main__":
    sys.exit(main())
