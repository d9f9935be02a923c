#!/usr/bin/env python3
"""A mutation pass over src/: hand-made faults, one at a time, against the unit and end-to-end
tests. Each fault is a text substitution that changes what the server visibly does. The tree is
copied to a temporary directory first, so the working tree is never touched, even when the run
is interrupted; the copy is removed at the end.

    tests/mutation/mutants.py            every fault (about 15 minutes on two cores)
    tests/mutation/mutants.py -k vehicle  only the faults whose name contains "vehicle"
    tests/mutation/mutants.py --list      the faults, without building or running anything

A fault is killed when a test binary fails (or runs past its time limit), survives when every
test passes. A fault whose text no longer occurs in its file is reported as stale: the list
must follow the code. The report goes to standard output and build/mutants/report.txt.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
REPORT = ROOT / "build" / "mutants" / "report.txt"
TEST_TIMEOUT = 120  # seconds per test binary (they take a few); a hang counts as killed
TESTS = ["tests/unit_tests", "tests/server_e2e"]
TARGETS = ["unit_tests", "server_e2e"]

# (name, file under src/, text as it stands, faulty text). The text must occur exactly once.
MUTANTS = [
    # Sentence fields
    ("fields: a tab is no blank", "sentences/fields.cpp",
     "return c == ' ' ||", "return c == '\\t' ||"),
    ("fields: the word-wide comma search misses a comma in its first lane", "sentences/fields.cpp",
     "commas = 0x2c2c2c2c2c2c2c2cULL", "commas = 0x2c2c2c2c2c2c2c2dULL"),
    ("fields: a run of commas is two separators", "sentences/fields.cpp",
     "    while (p != end && *p == ',') ++p;\n    if (p == end) {",
     "    if (p != end && *p == ',') ++p;\n    if (p == end) {"),
    ("fields: the identifier test compares five characters", "sentences/fields.cpp",
     "field.substr(0, 6) == id.substr(0, 6)", "field.substr(0, 5) == id.substr(0, 5)"),
    ("fields: a narrow integer takes one character more", "sentences/fields.cpp",
     "end - q > width ? q + width : end", "end - q > width + 1 ? q + width + 1 : end"),
    ("fields: an upper-case E starts no exponent", "sentences/fields.cpp",
     "if (p != end && (*p == 'e' || *p == 'E')) {", "if (p != end && *p == 'e') {"),
    ("fields: the float quick path takes mantissas a float cannot hold", "sentences/fields.cpp",
     "mantissaLimit = std::uint64_t{1} << 24", "mantissaLimit = std::uint64_t{1} << 53"),
    ("fields: long float spellings rounded twice, through a double", "sentences/fields.cpp",
     "T convertDecimal(std::string_view spelling) {",
     "T convertDecimal(std::string_view spelling) {\n"
     "    if constexpr (std::is_same_v<T, float>)\n"
     "        return static_cast<float>(convertDecimal<double>(spelling));"),
    ("fields: the minute of hhmm read one character early", "sentences/fields.cpp",
     "readDigitRun(*p + 2, 2, min)", "readDigitRun(*p + 1, 2, min)"),
    ("fields: whole seconds read from one digit", "sentences/fields.cpp",
     "if (end - p >= 2 && readDigitRun(p, 2, sec)) return 3;",
     "if (end - p >= 2 && readDigitRun(p, 1, sec)) return 3;"),
    ("fields: minutes subtracted from degrees", "sentences/fields.cpp",
     "*coordinate = degrees + minutes / 60.0;", "*coordinate = degrees - minutes / 60.0;"),
    ("fields: the hemisphere letter in either case", "sentences/fields.cpp",
     "field.front() == negativeLetter", "(field.front() | 0x20) == (negativeLetter | 0x20)"),
    ("fields: -2147483647 saturates", "sentences/fields.cpp",
     "return wide >= cap ? INT_MIN", "return wide >= cap - 1 ? INT_MIN"),
    ("fields: ten digits summed in an int", "sentences/fields.cpp",
     "end - p > 9 ? p + 9 : end", "end - p > 10 ? p + 10 : end"),
    ("fields: no number reads as -0.0", "sentences/fields.cpp",
     "double value = 0.0;\n    scanReal", "double value = -0.0;\n    scanReal"),
    ("fields: a negative overflow to single precision is +inf", "sentences/fields.cpp",
     "return value > 0 ? inf : -inf;", "return inf;"),
    # Ship sentences
    ("ship: zda seconds rounded, not truncated", "sentences/shipSentences.cpp",
     "std::trunc(sec)", "std::round(sec)"),
    ("ship: zda month one late", "sentences/shipSentences.cpp",
     "* 12 + s.zdaMonth - 1;", "* 12 + s.zdaMonth;"),
    ("ship: zda day read into the month", "sentences/shipSentences.cpp",
     "s->zdaDay = readInteger(v);", "s->zdaMonth = readInteger(v);"),
    ("ship: the zda console line misspelt", "sentences/shipSentences.cpp",
     'std::memcpy(line, "zda:", 4);', 'std::memcpy(line, "zdA:", 4);'),
    ("ship: gga latitude negated by N", "sentences/shipSentences.cpp",
     "applyHemisphere(v, &s->lat, 'S');", "applyHemisphere(v, &s->lat, 'N');"),
    ("ship: gga quality read into the satellites", "sentences/shipSentences.cpp",
     "s->qual = readInteger(v);", "s->numSats = readInteger(v);"),
    ("ship: vtg skips an N instead of an M", "sentences/shipSentences.cpp",
     "v.front() == 'M'", "v.front() == 'N'"),
    ("ship: hdt not accepted", "sentences/shipSentences.cpp",
     'matchSentenceId(id, "$GPHDT")', 'matchSentenceId(id, "$GPHDG")'),
    # Vehicle sentence
    ("vehicle: a half-day tie behind the clock moves to tomorrow", "sentences/vehicleSentence.cpp",
     "offset < -secondsPerDay / 2", "offset <= -secondsPerDay / 2"),
    ("vehicle: a fix half a day and a second ahead stays today", "sentences/vehicleSentence.cpp",
     "if (offset > secondsPerDay / 2)", "if (offset > secondsPerDay / 2 + 1)"),
    ("vehicle: a minute of 61 seconds", "sentences/vehicleSentence.cpp",
     "static_cast<std::int64_t>(r.min) * 60", "static_cast<std::int64_t>(r.min) * 61"),
    ("vehicle: fix time held as a float", "sentences/vehicleSentence.cpp",
     "r->fixTime = static_cast<double>(", "r->fixTime = static_cast<float>("),
    ("vehicle: longitude negated by E", "sentences/vehicleSentence.cpp",
     "applyHemisphere(v, &r->lon, 'W');", "applyHemisphere(v, &r->lon, 'E');"),
    ("vehicle: depth read one position early", "sentences/vehicleSentence.cpp",
     "    nextField(f);\n    nextField(f);\n    if (auto v",
     "    nextField(f);\n    if (auto v"),
    # Calendar
    ("calendar: February counted with the new year", "sentences/utcCalendar.cpp",
     "year -= month <= 2;", "year -= month < 2;"),
    ("calendar: floor division truncates", "sentences/utcCalendar.cpp",
     "? q - 1 : q;", "? q : q;"),
    ("calendar: 1970-01-01 a Wednesday", "sentences/utcCalendar.cpp",
     "days + 4 - floorDiv(days + 4, 7) * 7", "days + 3 - floorDiv(days + 3, 7) * 7"),
    ("calendar: the day of the year from 1", "sentences/utcCalendar.cpp",
     "days - daysFromCivil(t.year, 1, 1)", "days - daysFromCivil(t.year, 1, 0)"),
    # Records
    ("records: the vehicle's fix time a float", "sentences/navigation.h",
     "    double fixTime;", "    float fixTime;"),
    # Query protocol and status record
    ("query: a channel name misspelt in the header", "server/query.cpp",
     '"ROV.PITCH,ROV.ROLL,', '"ROV.PITCH;ROV.ROLL,'),
    ("query: HEADER recognised by five bytes", "server/query.cpp",
     'std::memcmp(query, "HEADER", 6) == 0', 'std::memcmp(query, "HEADER", 5) == 0'),
    ("query: a failed receive answered", "server/query.cpp",
     "if (n < 0) return;", "if (n < -1) return;"),
    ("query: the course where the speed belongs", "server/query.cpp",
     "w.real(ship.sog);", "w.real(ship.cog);"),
    ("query: the timestamp's day padded up to 9 only", "server/query.cpp",
     'w.text(t.day < 10 ? "  " : " ");', 'w.text(t.day < 9 ? "  " : " ");'),
    ("query: the time zone field +1", "server/query.cpp",
     'w.text(",+0");', 'w.text(",+1");'),
    ("query: the calendar fields a second behind their clock reading", "server/query.cpp",
     "breakDownUtc(clock())", "breakDownUtc(clock() - 1)"),
    # Console
    ("console: a dropped line is not counted", "server/console.cpp",
     "        ++dropped_;\n", "        dropped_ += 0;\n"),
    ("console: several dropped lines reported as one line", "server/console.cpp",
     "dropped_ == 1 ?", "dropped_ <= 2 ?"),
    ("console: per-line hand-over looks for carriage returns", "server/console.cpp",
     "if (buffer_[i - 1] == '\\n') {", "if (buffer_[i - 1] == '\\r') {"),
    ("console: a block hands over at 8 KiB", "server/console.cpp",
     "if (tail_ - due_ >= blockSize)", "if (tail_ - due_ >= 2 * blockSize)"),
    ("console: a flush hands nothing over", "server/console.cpp",
     "void consoleOut::flush() {\n    due_ = tail_;\n", "void consoleOut::flush() {\n"),
    ("console: room for 4 KiB of waiting lines", "server/console.h",
     "capacity = 64 * 1024;", "capacity = 4 * 1024;"),
    # Sockets and the loop
    ("server: buffers not cleared before a receive", "server/loop.cpp",
     "    std::memset(buffer, 0, sizeof buffer);\n", ""),
    ("server: a receive takes 1025 bytes", "server/loop.cpp",
     "recvfrom(fd, buffer, datagramSize,", "recvfrom(fd, buffer, datagramSize + 1,"),
    ("server: the input sockets bound to loopback only", "server/loop.cpp",
     "clientaddr.sin_addr.s_addr = htonl(INADDR_ANY);",
     "clientaddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);"),
    ("server: the input sockets' bind failure exits 2", "server/loop.cpp",
     '    perror("bind failed");\n        std::exit(1);',
     '    perror("bind failed");\n        std::exit(2);'),
    ("server: the wait watches descriptors 0 to 9 only", "server/loop.cpp",
     "select(std::max(st.maxfd, outfd) + 1,", "select(10,"),
    ("server: the vehicle served before the ship", "server/loop.cpp",
     "    if (FD_ISSET(st.shipfd, &read_fd_set)) takeShipSentence(st, io);\n"
     "    if (FD_ISSET(st.rovfd, &read_fd_set)) takeVehicleSentence(st, io);",
     "    if (FD_ISSET(st.rovfd, &read_fd_set)) takeVehicleSentence(st, io);\n"
     "    if (FD_ISSET(st.shipfd, &read_fd_set)) takeShipSentence(st, io);"),
    ("server: a one-byte vehicle datagram not echoed", "server/loop.cpp",
     "if (n > 0)", "if (n > 1)"),
    ("server: the largest datagram 1000 bytes", "server/loop.h",
     "datagramSize = 1024;", "datagramSize = 1000;"),
    ("server: the query socket bound to loopback only", "server/TavrinServer.cpp",
     "servaddr.sin_addr.s_addr = htonl(INADDR_ANY);",
     "servaddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);"),
    ("server: the query socket not checked against select's set", "server/TavrinServer.cpp",
     "st.rovfd >= FD_SETSIZE || st.serverfd >= FD_SETSIZE", "st.rovfd >= FD_SETSIZE"),
    ("server: a console reader going away ends the server", "server/TavrinServer.cpp",
     "std::signal(SIGPIPE, SIG_IGN);", ""),
]


def run(cmd, cwd, timeout=None):
    """Runs cmd; returns (exit status or None on time-out, combined output)."""
    try:
        p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout, text=True, errors="replace")
        return p.returncode, p.stdout
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        return None, out


def copy_tree(dest):
    """The tracked files as they stand in the working tree, uncommitted changes included."""
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True,
                            stdout=subprocess.PIPE).stdout.decode().split("\0")
    for name in filter(None, listed):
        src = ROOT / name
        if not src.is_file():
            continue
        target = dest / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src, target)


def build(tree):
    status, out = run(["cmake", "--build", "--preset", "release", "--target", *TARGETS], tree)
    return status == 0, out


def failed_tests(output):
    return sorted(set(re.findall(r"^\[  FAILED  \] (\S+\.\S+)", output, re.M)))


def run_tests(tree):
    """None when every test passed, else what failed."""
    for binary in TESTS:
        status, out = run([str(tree / "build" / "release" / binary)], tree, TEST_TIMEOUT)
        if status is None:
            return f"{binary} ran past {TEST_TIMEOUT} s"
        if status != 0:
            names = failed_tests(out)
            if names:
                more = f" and {len(names) - 3} more" if len(names) > 3 else ""
                return ", ".join(names[:3]) + more
            return f"{binary} ended with status {status}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-k", dest="only", default="", help="only faults whose name has this")
    parser.add_argument("--list", action="store_true",
                        help="list the faults, marking those whose text is not in src/ once")
    args = parser.parse_args()
    chosen = [m for m in MUTANTS if args.only in m[0]]
    if args.list:
        for name, path, old, _ in chosen:
            found = (ROOT / "src" / path).read_text().count(old)
            print(f"{'' if found == 1 else 'STALE '}{path}: {name}")
        return 0

    tree = Path(tempfile.mkdtemp(prefix="tavrin-mutants-"))
    lines = []

    def say(text):
        print(text, flush=True)
        lines.append(text)

    try:
        copy_tree(tree)
        status, out = run(["cmake", "--preset", "release", "-DTAVRIN_DISPLAY=OFF", "-DTAVRIN_BENCHMARKS=OFF"], tree)
        ok, out2 = build(tree) if status == 0 else (False, out)
        if not ok:
            print(out2[-3000:])
            print("the unmutated tree does not build", file=sys.stderr)
            return 2
        failure = run_tests(tree)
        if failure:
            print(f"the unmutated tree fails its tests: {failure}", file=sys.stderr)
            return 2

        killed, survived, stale, unbuilt = [], [], [], []
        started = time.monotonic()
        for i, (name, path, old, new) in enumerate(chosen, 1):
            source = tree / "src" / path
            text = source.read_text()
            if text.count(old) != 1:
                stale.append(name)
                say(f"[{i}/{len(chosen)}] STALE     {name}")
                continue
            source.write_text(text.replace(old, new))
            try:
                ok, _ = build(tree)
                if not ok:
                    unbuilt.append(name)
                    say(f"[{i}/{len(chosen)}] NO BUILD  {name}")
                    continue
                failure = run_tests(tree)
            finally:
                source.write_text(text)
            if failure:
                killed.append(name)
                say(f"[{i}/{len(chosen)}] killed    {name}: {failure}")
            else:
                survived.append(name)
                say(f"[{i}/{len(chosen)}] SURVIVED  {name}")

        scored = len(killed) + len(survived)
        say("")
        say(f"{len(killed)} of {scored} faults killed"
            + (f" ({100.0 * len(killed) / scored:.0f}%)" if scored else "")
            + f" in {time.monotonic() - started:.0f} s")
        for title, names in (("Survived", survived), ("Stale (text not found)", stale),
                             ("Did not build", unbuilt)):
            if names:
                say(f"{title}:")
                for n in names:
                    say(f"  {n}")
        REPORT.parent.mkdir(parents=True, exist_ok=True)
        REPORT.write_text("\n".join(lines) + "\n")
        return 1 if survived or stale or unbuilt else 0
    finally:
        shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
