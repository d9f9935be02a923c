#!/usr/bin/env python3
"""A mutation pass over the server and its companions: hand-made faults, one at a time, each run
against the tests that exercise its part. Each fault is a text substitution that changes what a
program visibly does. The tree is copied to a temporary directory first, so the working tree is
never touched, even when the run is interrupted; the copy is removed at the end.

    tests/mutation/mutants.py                every fault, part by part (about an hour on two cores)
    tests/mutation/mutants.py --part server  only the server's faults (src/)
    tests/mutation/mutants.py -k vehicle     only the faults whose name contains "vehicle"
    tests/mutation/mutants.py --list         the faults, without building or running anything

A fault is killed when a test binary of its part fails (or runs past its time limit), survives
when every one passes. A fault whose text no longer occurs in its file is reported as stale: the
list must follow the code. The report, with the share caught in each part, goes to standard
output and build/mutants/report.txt.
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

# Each part: the folder its faults are planted in, and the test binaries (under build/release)
# that exercise it. A fault is judged by its own part's tests only.
PARTS = {
    "server": ("src/", ["tests/unit_tests", "tests/server_e2e"]),
    # Before "tools", whose folder holds it. Its end-to-end tests need the Signal K parser that
    # ctest fetches, so a copied tree runs its unit tests alone.
    "cast": ("tools/cast/", ["tests/cast/cast_unit_tests"]),
    "tools": ("tools/", ["tests/tools/tools_unit_tests", "tests/tools/tools_e2e",
                         "tests/log/log_unit_tests", "tests/log/log_e2e"]),
    # The record's own faults by its library's tests: its end-to-end binary (a replayed hour
    # through InfluxDB) runs past the time limit on a busy machine and would kill every fault.
    "log": ("tools/log/", ["tests/log/log_unit_tests"]),
    "display": ("display/", ["tests/display/display_unit_tests", "tests/display/display_http_e2e",
                             "tests/display/display_hostile_e2e",
                             "tests/display/display_browser_e2e",
                             "tests/display/display_server_tests",
                             "tests/display/display_record_e2e"]),
}


def part_of(path):
    # The most particular folder: tools/log/ is its own part within tools/.
    return max((name for name, (folder, _) in PARTS.items() if path.startswith(folder)),
               key=lambda name: len(PARTS[name][0]))

# (name, file from the repository's top, text as it stands, faulty text). The text must occur
# exactly once.
MUTANTS = [
    # Sentence fields
    ("fields: a tab is no blank", "src/sentences/fields.cpp",
     "return c == ' ' ||", "return c == '\\t' ||"),
    ("fields: the word-wide comma search misses a comma in its first lane", "src/sentences/fields.cpp",
     "commas = 0x2c2c2c2c2c2c2c2cULL", "commas = 0x2c2c2c2c2c2c2c2dULL"),
    ("fields: a run of commas is two separators", "src/sentences/fields.cpp",
     "    while (p != end && *p == ',') ++p;\n    if (p == end) {",
     "    if (p != end && *p == ',') ++p;\n    if (p == end) {"),
    ("fields: the identifier test compares five characters", "src/sentences/fields.cpp",
     "field.substr(0, 6) == id.substr(0, 6)", "field.substr(0, 5) == id.substr(0, 5)"),
    ("fields: a narrow integer takes one character more", "src/sentences/fields.cpp",
     "end - q > width ? q + width : end", "end - q > width + 1 ? q + width + 1 : end"),
    ("fields: an upper-case E starts no exponent", "src/sentences/fields.cpp",
     "if (p != end && (*p == 'e' || *p == 'E')) {", "if (p != end && *p == 'e') {"),
    ("fields: the float quick path takes mantissas a float cannot hold", "src/sentences/fields.cpp",
     "mantissaLimit = std::uint64_t{1} << 24", "mantissaLimit = std::uint64_t{1} << 53"),
    ("fields: long float spellings rounded twice, through a double", "src/sentences/fields.cpp",
     "T convertDecimal(std::string_view spelling) {",
     "T convertDecimal(std::string_view spelling) {\n"
     "    if constexpr (std::is_same_v<T, float>)\n"
     "        return static_cast<float>(convertDecimal<double>(spelling));"),
    ("fields: the minute of hhmm read one character early", "src/sentences/fields.cpp",
     "readDigitRun(*p + 2, 2, min)", "readDigitRun(*p + 1, 2, min)"),
    ("fields: whole seconds read from one digit", "src/sentences/fields.cpp",
     "if (end - p >= 2 && readDigitRun(p, 2, sec)) return 3;",
     "if (end - p >= 2 && readDigitRun(p, 1, sec)) return 3;"),
    ("fields: minutes subtracted from degrees", "src/sentences/fields.cpp",
     "*coordinate = degrees + minutes / 60.0;", "*coordinate = degrees - minutes / 60.0;"),
    ("fields: the hemisphere letter in either case", "src/sentences/fields.cpp",
     "field.front() == negativeLetter", "(field.front() | 0x20) == (negativeLetter | 0x20)"),
    ("fields: -2147483647 saturates", "src/sentences/fields.cpp",
     "return wide >= cap ? INT_MIN", "return wide >= cap - 1 ? INT_MIN"),
    ("fields: ten digits summed in an int", "src/sentences/fields.cpp",
     "end - p > 9 ? p + 9 : end", "end - p > 10 ? p + 10 : end"),
    ("fields: no number reads as -0.0", "src/sentences/fields.cpp",
     "double value = 0.0;\n    scanReal", "double value = -0.0;\n    scanReal"),
    ("fields: a negative overflow to single precision is +inf", "src/sentences/fields.cpp",
     "return value > 0 ? inf : -inf;", "return inf;"),
    # Ship sentences
    ("ship: zda seconds rounded, not truncated", "src/sentences/shipSentences.cpp",
     "std::trunc(sec)", "std::round(sec)"),
    ("ship: zda month one late", "src/sentences/shipSentences.cpp",
     "* 12 + s.zdaMonth - 1;", "* 12 + s.zdaMonth;"),
    ("ship: zda day read into the month", "src/sentences/shipSentences.cpp",
     "s->zdaDay = readInteger(v);", "s->zdaMonth = readInteger(v);"),
    ("ship: the zda console line misspelt", "src/server/loop.cpp",
     'std::memcpy(line, "zda:", 4);', 'std::memcpy(line, "zdA:", 4);'),
    ("ship: gga latitude negated by N", "src/sentences/shipSentences.cpp",
     "applyHemisphere(v, &s->lat, 'S');", "applyHemisphere(v, &s->lat, 'N');"),
    ("ship: gga quality read into the satellites", "src/sentences/shipSentences.cpp",
     "s->qual = readInteger(v);", "s->numSats = readInteger(v);"),
    ("ship: vtg skips an N instead of an M", "src/sentences/shipSentences.cpp",
     "v.front() == 'M'", "v.front() == 'N'"),
    ("ship: hdt not accepted", "src/sentences/shipSentences.cpp",
     'matchSentenceId(id, "$GPHDT")', 'matchSentenceId(id, "$GPHDG")'),
    # Vehicle sentence
    ("vehicle: a half-day tie behind the clock moves to tomorrow", "src/sentences/vehicleSentence.cpp",
     "offset < -secondsPerDay / 2", "offset <= -secondsPerDay / 2"),
    ("vehicle: a fix half a day and a second ahead stays today", "src/sentences/vehicleSentence.cpp",
     "if (offset > secondsPerDay / 2)", "if (offset > secondsPerDay / 2 + 1)"),
    ("vehicle: a minute of 61 seconds", "src/sentences/vehicleSentence.cpp",
     "static_cast<std::int64_t>(r.min) * 60", "static_cast<std::int64_t>(r.min) * 61"),
    ("vehicle: fix time held as a float", "src/sentences/vehicleSentence.cpp",
     "r->fixTime = static_cast<double>(", "r->fixTime = static_cast<float>("),
    ("vehicle: longitude negated by E", "src/sentences/vehicleSentence.cpp",
     "applyHemisphere(v, &r->lon, 'W');", "applyHemisphere(v, &r->lon, 'E');"),
    ("vehicle: depth read one position early", "src/sentences/vehicleSentence.cpp",
     "    nextField(f);\n    nextField(f);\n    if (auto v",
     "    nextField(f);\n    if (auto v"),
    # Calendar
    ("calendar: February counted with the new year", "src/sentences/utcCalendar.cpp",
     "year -= month <= 2;", "year -= month < 2;"),
    ("calendar: floor division truncates", "src/sentences/utcCalendar.cpp",
     "? q - 1 : q;", "? q : q;"),
    ("calendar: 1970-01-01 a Wednesday", "src/sentences/utcCalendar.cpp",
     "days + 4 - floorDiv(days + 4, 7) * 7", "days + 3 - floorDiv(days + 3, 7) * 7"),
    ("calendar: the day of the year from 1", "src/sentences/utcCalendar.cpp",
     "days - daysFromCivil(t.year, 1, 1)", "days - daysFromCivil(t.year, 1, 0)"),
    # Records
    ("records: the vehicle's fix time a float", "src/sentences/navigation.h",
     "    double fixTime;", "    float fixTime;"),
    # Query protocol and status record
    ("query: a channel name misspelt in the header", "src/server/query.cpp",
     '"ROV.PITCH,ROV.ROLL,', '"ROV.PITCH;ROV.ROLL,'),
    ("query: HEADER recognised by five bytes", "src/server/query.cpp",
     'std::memcmp(query, "HEADER", 6) == 0', 'std::memcmp(query, "HEADER", 5) == 0'),
    ("query: a failed receive answered", "src/server/query.cpp",
     "if (n < 0) return;", "if (n < -1) return;"),
    ("query: the course where the speed belongs", "src/server/query.cpp",
     "w.real(ship.sog);", "w.real(ship.cog);"),
    ("query: the timestamp's day padded up to 9 only", "src/server/query.cpp",
     'w.text(t.day < 10 ? "  " : " ");', 'w.text(t.day < 9 ? "  " : " ");'),
    ("query: the time zone field +1", "src/server/query.cpp",
     'w.text(",+0");', 'w.text(",+1");'),
    ("query: the calendar fields a second behind their clock reading", "src/server/query.cpp",
     "breakDownUtc(clock())", "breakDownUtc(clock() - 1)"),
    # Console
    ("console: a dropped line is not counted", "src/server/console.cpp",
     "        ++dropped_;\n", "        dropped_ += 0;\n"),
    ("console: several dropped lines reported as one line", "src/server/console.cpp",
     "dropped_ == 1 ?", "dropped_ <= 2 ?"),
    ("console: per-line hand-over looks for carriage returns", "src/server/console.cpp",
     "if (buffer_[i - 1] == '\\n') {", "if (buffer_[i - 1] == '\\r') {"),
    ("console: a block hands over at 8 KiB", "src/server/console.cpp",
     "if (tail_ - due_ >= blockSize)", "if (tail_ - due_ >= 2 * blockSize)"),
    ("console: a flush hands nothing over", "src/server/console.cpp",
     "void consoleOut::flush() {\n    due_ = tail_;\n", "void consoleOut::flush() {\n"),
    ("console: room for 4 KiB of waiting lines", "src/server/console.h",
     "capacity = 64 * 1024;", "capacity = 4 * 1024;"),
    ("console: lines lost with the reader replace the stuck period's count", "src/server/console.cpp",
     "    dropped_ += lines;\n", "    dropped_ = lines;\n"),
    ("console: an echo without a line end among lost lines not counted", "src/server/console.cpp",
     "    return ends + static_cast<std::uint64_t>(std::count(openEnds_ + from, openEnds_ + to, 1));",
     "    return ends + (buffer_[to - 1] != '\\n' ? 1 : 0);"),
    # Sockets and the loop
    ("server: buffers not cleared before a receive", "src/server/loop.cpp",
     "    std::memset(buffer, 0, sizeof buffer);\n", ""),
    ("server: a receive takes 1025 bytes", "src/server/loop.cpp",
     "recvfrom(fd, buffer, datagramSize,", "recvfrom(fd, buffer, datagramSize + 1,"),
    ("server: the input sockets bound to loopback only", "src/server/loop.cpp",
     "clientaddr.sin_addr.s_addr = htonl(INADDR_ANY);",
     "clientaddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);"),
    ("server: the input sockets' bind failure exits 2", "src/server/loop.cpp",
     '    perror("bind failed");\n        std::exit(1);',
     '    perror("bind failed");\n        std::exit(2);'),
    ("server: the wait watches descriptors 0 to 9 only", "src/server/loop.cpp",
     "select(std::max(st.maxfd, outfd) + 1,", "select(10,"),
    ("server: the vehicle served before the ship", "src/server/loop.cpp",
     "    if (FD_ISSET(st.shipfd, &read_fd_set)) takeShipSentence(st, io);\n"
     "    if (FD_ISSET(st.rovfd, &read_fd_set)) takeVehicleSentence(st, io);",
     "    if (FD_ISSET(st.rovfd, &read_fd_set)) takeVehicleSentence(st, io);\n"
     "    if (FD_ISSET(st.shipfd, &read_fd_set)) takeShipSentence(st, io);"),
    ("server: a one-byte vehicle datagram not echoed", "src/server/loop.cpp",
     "if (n > 0)", "if (n > 1)"),
    ("server: the largest datagram 1000 bytes", "src/server/loop.h",
     "datagramSize = 1024;", "datagramSize = 1000;"),
    ("server: the query socket bound to loopback only", "src/server/TavrinServer.cpp",
     "servaddr.sin_addr.s_addr = htonl(INADDR_ANY);",
     "servaddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);"),
    ("server: the query socket not checked against select's set", "src/server/TavrinServer.cpp",
     "st.rovfd >= FD_SETSIZE || st.serverfd >= FD_SETSIZE", "st.rovfd >= FD_SETSIZE"),
    ("server: a console reader going away ends the server", "src/server/TavrinServer.cpp",
     "std::signal(SIGPIPE, SIG_IGN);", ""),
    ("server: --version wins over --help", "src/server/TavrinServer.cpp",
     "    if (help) {", "    if (help && argc == 2) {"),
    ("server: help that cannot be written exits 0", "src/server/TavrinServer.cpp",
     "if (std::fflush(stdout) == 0 && !std::ferror(stdout)) std::exit(0);", "std::exit(0);"),
    # The tools' shared front door and waits
    ("tools: an empty option value taken", "tools/common/cliArgs.cpp",
     "    if (value.empty()) return fail(", "    if (false) return fail("),
    ("tools: a number's lower bound always inclusive", "tools/common/cliArgs.cpp",
     "(inclusive ? v >= least : v > least)", "v >= least"),
    ("tools: lower-case checksum digits refused", "tools/common/nmeaChecksum.cpp",
     "    if (c >= 'a' && c <= 'f') return c - 'a' + 10;\n", ""),
    ("tools: SIGTERM not taken as a stop", "tools/common/stopSignal.cpp",
     "    sigaction(SIGTERM, &action, nullptr);\n", ""),
    ("tools: a closed output kills the program", "tools/common/stopSignal.cpp",
     "    signal(SIGPIPE, SIG_IGN);\n", ""),
    ("tools: SIGHUP not taken as a stop", "tools/common/stopSignal.cpp",
     "    if (hangUp) sigaction(SIGHUP, &action, nullptr);\n", ""),
    ("tools: a write to a reader that stopped reading outlasts a stop", "tools/common/stopSignal.cpp",
     "if (pollUntil(&p, 1, steadyClock::time_point::max()) < 0) return false;",
     "if (poll(&p, 1, -1) < 0) return false;"),
    ("tools: help that cannot be written succeeds", "tools/common/frontDoor.cpp",
     "    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return exitOk;\n",
     "    return exitOk;\n"),
    ("tools: a name service that does not answer is no such host", "tools/common/udpAddress.cpp",
     "rc == EAI_AGAIN ? resolved::temporary", "rc == EAI_FAIL ? resolved::temporary"),
    # The query protocol and client
    ("navquery: a header is checked by its names' lengths", "tools/protocol/navProtocol.cpp",
     "if (out.names[i] != knownChannels()[i]) {",
     "if (out.names[i].size() != knownChannels()[i].size()) {"),
    ("navquery: a time of 0 gives an age", "tools/protocol/navProtocol.cpp",
     " || then.number == 0) {", ") {"),
    ("navquery: JSON carries inf and nan as written", "tools/protocol/navProtocol.cpp",
     "        case valueKind::missing:\n        case valueKind::nonFinite:\n",
     "        case valueKind::nonFinite:\n            out += field.text;\n            return;\n"
     "        case valueKind::missing:\n"),
    ("navquery: a late reply taken for the next answer", "tools/protocol/queryExchange.cpp",
     "    dropLateReplies();\n    // Any", "    // Any"),
    ("navquery: a refused port waited out", "tools/protocol/queryExchange.cpp",
     "        case ECONNREFUSED:\n", "        case -ECONNREFUSED:\n"),
    ("navquery: a stop held back while waiting for a reply", "tools/protocol/queryClient.cpp",
     "ppoll(&ready, 1, &limit, cli::waitMask())", "ppoll(&ready, 1, &limit, nullptr)"),
    # navquery
    ("navquery: a watch ends with its last failure's status", "tools/query/navquery.cpp",
     "if (firstFailure == exitOk) firstFailure = status;",
     "if (status != exitOk) firstFailure = status;"),
    ("navquery: a late poll followed by a burst", "tools/query/navquery.cpp",
     "        if (next < steadyClock::now()) next = steadyClock::now();\n", ""),
    ("navquery: an age equal to --max-age is stale", "tools/query/navquery.cpp",
     "} else if (*age > maxAge) {", "} else if (*age >= maxAge) {"),
    ("navquery: a stop while its reader takes nothing is a failure", "tools/query/navquery.cpp",
     "if (cli::writeAll(STDOUT_FILENO, text) || cli::stopRequested()) return true;",
     "if (cli::writeAll(STDOUT_FILENO, text)) return true;"),
    # navreplay
    ("navreplay: a tie goes to the vehicle", "tools/replay/navreplay.cpp",
     "s->current().due < first->current().due", "s->current().due <= first->current().due"),
    ("navreplay: --count sends one more", "tools/replay/navreplay.cpp",
     "t.sent() + t.failed < o.count", "t.sent() + t.failed <= o.count"),
    ("navreplay: --duration ignored while sending", "tools/replay/navreplay.cpp",
     "        if (steadyClock::now() >= deadline) break;\n", ""),
    ("navreplay: a FIFO opened blocking", "tools/replay/replaySources.cpp",
     "O_RDONLY | O_CLOEXEC | O_NONBLOCK", "O_RDONLY | O_CLOEXEC"),
    ("navreplay: a looped file starts again in the same instant", "tools/replay/replaySources.cpp",
     "constexpr double loopGap = 1;", "constexpr double loopGap = 0;"),
    ("navreplay: a looped restamped file not moved on", "tools/replay/replaySources.cpp",
     "roundShift_ += static_cast<std::int64_t>(std::llround(span + loopGap));",
     "roundShift_ += static_cast<std::int64_t>(std::llround(span + loopGap)) * 0;"),
    ("navreplay: a last line without a line end dropped", "tools/replay/logLine.cpp",
     "if ((gathered_ > 0 || tooLong_) && endOfLine(line)) return outcome::line;", ""),
    ("navreplay: a leap second is no time", "tools/replay/logLine.cpp",
     "h > 23 || m > 59 || s > 60", "h > 23 || m > 59 || s > 59"),
    ("navreplay: --fast never lets a stop in", "tools/replay/navreplay.cpp",
     "return !cli::stopArrived();", "return !cli::stopRequested();"),
    ("navreplay: midnight not crossed", "tools/replay/recordedPace.cpp",
     "if (started_ && recorded < latest_ - secondsPerDay / 2) {", "if (false) {"),
    # navbridge
    ("navbridge: --udp PORT listens on loopback only", "tools/bridge/bridgeOptions.cpp",
     'if (udp && s.host.empty()) s.host = "0.0.0.0";',
     'if (udp && s.host.empty()) s.host = "127.0.0.1";'),
    ("navbridge: a filtered sentence counted as passed under its address",
     "tools/bridge/sourceStats.cpp",
     "    } else if (r.what == verdict::passed) {\n        ++a->passed;",
     "    } else if (r.what != verdict::cut) {\n        ++a->passed;"),
    ("navbridge: a line ended by its input passes without a checksum", "tools/bridge/sentenceCheck.cpp",
     "if (ending == lineEnding::byInput && sum.state != checksumState::right) {",
     "if (ending == lineEnding::byInput && sum.state == checksumState::wrong) {"),
    ("navbridge: a datagram's last line goes on into the next datagram", "tools/bridge/bridgeSources.cpp",
     "        framer_.finish(*this);\n    }\n}", "    }\n}"),
    ("navbridge: a sentence of exactly 1022 bytes dropped", "tools/bridge/sentenceFramer.h",
     "if (overflowing_ || held_ + last.size() > longestSentence) {",
     "if (overflowing_ || held_ + last.size() >= longestSentence) {"),
    ("navbridge: an empty line judged as a sentence", "tools/bridge/sentenceFramer.h",
     "        if (!line.empty()) sink.line(line, ending);", "        sink.line(line, ending);"),
    ("navbridge: a mapped talker keeps the old checksum", "tools/bridge/sentenceCheck.cpp",
     "        nmea::writeChecksum(mapped.data() + sum.star + 1, newSum);\n",
     "        (void)newSum;\n"),
    ("navbridge: a '*' rule wins over a rule for the talker listed after it",
     "tools/bridge/sentenceCheck.cpp",
     "if (r.anyTalker && any == nullptr && address[0] != 'P') any = &r;",
     "if (r.anyTalker && any == nullptr && address[0] != 'P') return &r;"),
    ("navbridge: --checksum verify passes a wrong checksum", "tools/bridge/sentenceCheck.cpp",
     "return state != checksumState::wrong;", "return true;"),
    ("navbridge: a source that keeps failing is tried as often as ever", "tools/bridge/bridgeSources.cpp",
     "std::ldexp(1.0, std::min(failures_ - 1, 30))", "1.0"),
    ("navbridge: a lost source said at every attempt", "tools/bridge/bridgeSources.cpp",
     "if (failures_ == 1) say::lost(", "if (failures_ >= 1) say::lost("),
    ("navbridge: the end of standard input does not end the bridge", "tools/bridge/bridgeSources.cpp",
     "        ended_ = true;\n", ""),
    ("navbridge: failing sends said at every sentence", "tools/bridge/datagramSender.cpp",
     "if (!failing_) say::sendFailing(name_, errno);", "say::sendFailing(name_, errno);"),
    ("navbridge: a held UDP port shared with a second bridge", "tools/bridge/udpListener.cpp",
     "    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);\n",
     "    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);\n"
     "    int on = 1;\n    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);\n"),
    ("navbridge: a second '$' inside a line not seen", "tools/bridge/sentenceCheck.cpp",
     'std::size_t start = line.empty() ? 0 : line.find_last_of("$!");', "std::size_t start = 0;"),
    ("navbridge: the server's sentences pass without their fields counted",
     "tools/bridge/sentenceCheck.cpp",
     "if (!shapedAsDecoded(line, address)) return", "if (false) return"),
    ("navbridge: a VTG without its mode field refused", "tools/bridge/sentenceCheck.cpp",
     '{"VTG", 9, 10}', '{"VTG", 10, 10}'),
    ("navbridge: bytes alone taken for a source back", "tools/bridge/bridgeSources.cpp",
     "    if (n > 0) {\n        framer_.feed(",
     "    if (n > 0) {\n        if (failures_ > 0) delivered();\n        framer_.feed("),
    ("navbridge: the first retry after a loss waits twice --retry", "tools/bridge/bridgeSources.cpp",
     "std::ldexp(1.0, std::min(failures_ - 1, 30))", "std::ldexp(1.0, std::min(failures_, 30))"),
    ("navbridge: the doubling starts with the third attempt", "tools/bridge/bridgeSources.cpp",
     "std::ldexp(1.0, std::min(failures_ - 1, 30))",
     "std::ldexp(1.0, std::min(std::max(failures_ - 2, 0), 30))"),
    ("navbridge: --parity even sets odd parity", "tools/bridge/serialLine.cpp",
     "(s.parity == 'O' ? PARODD : 0)", "PARODD"),
    ("navbridge: parity set but bytes not checked", "tools/bridge/serialLine.cpp",
     "        t.c_iflag |= INPCK;\n", ""),
    ("navbridge: log lines wait for their reader", "tools/bridge/bridgeLog.cpp",
     "        if (f == nullptr) return stderr;", "        if (f != nullptr) return stderr;"),
    ("navbridge: a stop during the wait taken for a failed wait", "tools/bridge/bridgeLoop.cpp",
     "        if (cli::stopRequested()) return passResult::ended;\n        say::systemError",
     "        say::systemError"),
    # navdisplay: its HTTP server and state
    ("navdisplay: HEAD gets the body too", "display/httpServer.cpp",
     "respond(c, response, !headOnly, now);", "respond(c, response, true, now);"),
    ("navdisplay: HTTP/1.0 kept alive", "display/httpServer.cpp",
     'bool keepAlive = version != "HTTP/1.0";', "bool keepAlive = true;"),
    ("navdisplay: Connection: close ignored", "display/httpServer.cpp",
     'if (equalsIgnoringCase(name, "Connection") && asksToClose(value)) keepAlive = false;',
     'if (equalsIgnoringCase(name, "Connection") && asksToClose(value)) keepAlive = true;'),
    ("navdisplay: a request line without a version accepted", "display/httpServer.cpp",
     "if (!isToken(method) || !isTarget(target) || !isVersion(version)) {",
     "if (!isToken(method) || !isTarget(target) || version.size() < 6) {"),
    ("navdisplay: an unsupported version gets 400", "display/httpServer.cpp",
     "        refuse(c, 505, now);", "        refuse(c, 400, now);"),
    ("navdisplay: an idle kept-alive connection told 408", "display/httpServer.cpp",
     "if (c.state == phase::reading && c.headStarted) {", "if (c.state == phase::reading) {"),
    ("navdisplay: a full table pushes out the newest connection", "display/httpServer.cpp",
     "if (open_[i].since < open_[it->oldest].since) it->oldest = i;",
     "if (open_[i].since >= open_[it->oldest].since) it->oldest = i;"),
    ("navdisplay: a reply the socket cannot take at once is cut", "display/httpServer.cpp",
     "if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;",
     "if (sent < 0 && errno == EINTR) return;"),
    ("navdisplay: Content-Length counts the first piece only", "display/httpServer.cpp",
     'out += "Content-Length: " + std::to_string(response.bodySize()) + "\\r\\n";',
     'out += "Content-Length: " + std::to_string(response.body.size()) + "\\r\\n";'),
    ("navdisplay: a pipelined request left unanswered", "display/httpServer.cpp",
     "    if (c.headStarted) answerWhole(c, now);\n", ""),
    ("navdisplay: 405 without Allow", "display/httpServer.cpp",
     '    if (status == 405) response.headers.emplace_back("Allow", "GET, HEAD");\n', ""),
    ("navdisplay: a request body announced is read as the next request", "display/httpServer.cpp",
     '(equalsIgnoringCase(name, "Content-Length") && value != "0") ||', ""),
    ("navdisplay: the history keeps one sample more than asked", "display/displayState.cpp",
     "    if (history_.size() < capacity_) {\n        history_.push_back(",
     "    if (history_.size() <= capacity_) {\n        history_.push_back("),
    ("navdisplay: ?after= returns the sample asked after too", "display/displayState.cpp",
     "std::min<std::uint64_t>(seq - oldest + 1, history_.size());",
     "std::min<std::uint64_t>(seq - oldest, history_.size());"),
    ("navdisplay: JSON answers cached", "display/httpRoutes.cpp",
     '    res.headers.emplace_back("Cache-Control", "no-store");\n', ""),
    ("navdisplay: the head's deadline put off by each byte that comes", "display/httpServer.cpp",
     "    if (!c.headStarted) {\n        c.headStarted = true;\n        c.deadline = now + limits_.headTime;\n",
     "    c.deadline = now + limits_.headTime;\n    if (!c.headStarted) {\n        c.headStarted = true;\n"),
    ("navdisplay: a reply's deadline without its size allowance", "display/httpServer.cpp",
     "c.takeBy = now + limits_.replyTime + allowance;", "c.takeBy = now + limits_.replyTime;"),
    ("navdisplay: a shared body counted for each reader", "display/httpServer.cpp",
     "held += owner->bytes.size() / owner->holders;", "held += owner->bytes.size();"),
    ("navdisplay: the polls missed while one overran made up in a burst", "display/poller.cpp",
     "    if (nextPoll_ <= now) nextPoll_ = now + settings_.interval;\n", ""),
    ("navdisplay: the header not asked again after a silence", "display/poller.cpp",
     "    state_.forgetHeader();\n", ""),
    ("navdisplay: a full table pushes out readers like the rest", "display/httpServer.cpp",
     "if (c.state == phase::writing || untakenBytes(c.fd) > 0) return rank{false, c.movedAt};",
     "return rank{false, c.movedAt};"),
    ("navdisplay: a connection that asked nothing kept as a reader", "display/httpServer.cpp",
     "if (c.state == phase::reading && c.served == 0) {", "if (false) {"),
    ("navdisplay: a reply handed whole to the kernel and never taken counts as read",
     "display/httpServer.cpp",
     "if (c.state == phase::writing || untakenBytes(c.fd) > 0) return rank{false, c.movedAt};",
     "if (c.state == phase::writing) return rank{false, c.movedAt};"),
    ("navdisplay: the blank line's first bytes counted in the head", "display/httpServer.cpp",
     "        while (head.ends_with('\\r') || head.ends_with('\\n')) head.remove_suffix(1);\n", ""),
    ("navdisplay: a reply's last part held for the first's acknowledgement", "display/httpServer.cpp",
     "        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);\n", ""),
    ("navdisplay: the recording read before the page is served", "display/navdisplay.cpp",
     "        if (record_.fd() < 0 || revents == 0 || !record_.readSome()) return;",
     "        if (record_.fd() < 0) return;\n        while (!record_.readSome()) {\n        }"),
    ("navdisplay: the recording's oldest kept over its newest", "display/recordedHistory.cpp",
     "if (slots_.size() > capacity_) slots_.erase(slots_.begin());",
     "if (slots_.size() > capacity_) slots_.erase(std::prev(slots_.end()));"),
    ("navdisplay: a row earlier in its slot than the one kept ignored", "display/recordedHistory.cpp",
     "if (!fresh && at->second.first <= *received) return true;", "if (!fresh) return true;"),
    ("navdisplay: navlog not looked for in the build tree", "display/recordedHistory.cpp",
     'for (const char *where : {"navlog", "../tools/navlog"}) {',
     'for (const char *where : {"navlog"}) {'),
    ("navdisplay: a stop leaves the record's reader running", "display/recordedHistory.cpp",
     "        kill(child_, SIGKILL);\n", ""),
    # The cruise record's exports and report
    ("log: the track votes the sentences' order backwards", "tools/log/fixTracks.cpp",
     "bool positionLeads = leads > follows;", "bool positionLeads = leads <= follows;"),
    ("log: a fix keeps the stale position its run began with", "tools/log/fixTracks.cpp",
     "                    pick = c;\n", ""),
    ("log: a first run showing only the next fix's position is kept", "tools/log/fixTracks.cpp",
     "samePosition(samples[begin], samples[end])) continue;",
     "samePosition(samples[begin], samples[end])) {}"),
    ("log: speed measured from a fix out of sequence", "tools/log/fixTracks.cpp",
     "if (!f.outOfSequence) previous = &f;", "previous = &f;"),
    ("log: a fix dated the same as the one before is in sequence", "tools/log/fixTracks.cpp",
     "f.fixTime <= previous->fixTime", "f.fixTime < previous->fixTime"),
    ("log: dead reckoning is a good fix", "tools/log/fixTracks.cpp",
     "(f.quality == 0 || f.quality == 6)", "f.quality == 0"),
    ("log: a latitude a degree past the pole is a position", "tools/log/fixTracks.cpp",
     "std::fabs(lat) <= 90 &&", "std::fabs(lat) <= 91 &&"),
    ("log: a break of exactly --gap splits the track", "tools/log/fixTracks.cpp",
     "fixes[i - 1].fixTime) > gapSeconds) {", "fixes[i - 1].fixTime) >= gapSeconds) {"),
    ("log: a fix dated ahead of the host clock is stale", "tools/log/fixTracks.h",
     "return age >= -clockTolerance && age <= maxAge;", "return age >= 0 && age <= maxAge;"),
    ("log: the vehicle's depth exported as a height", "tools/log/exportTracks.cpp",
     "return 0.0 - f.depth;", "return f.depth;"),
    ("log: differential fixes named 3d in GPX", "tools/log/exportTracks.cpp",
     "            return \"dgps\";", "            return \"3d\";"),
    ("log: the CSV header's two ages swapped", "tools/log/exportTracks.cpp",
     "    put(out, navproto::shipAgeName);\n    put(out, \",\");\n    put(out, navproto::vehicleAgeName);",
     "    put(out, navproto::vehicleAgeName);\n    put(out, \",\");\n    put(out, navproto::shipAgeName);"),
    ("log: GPX points dated by receipt", "tools/log/exportTracks.cpp",
     "\"<time>%s</time>\", utc::isoMillis(p.fixTime).c_str());",
     "\"<time>%s</time>\", utc::isoMillis(static_cast<double>(p.receivedUs) / 1e6).c_str());"),
    ("log: HDOP left out of GPX", "tools/log/exportTracks.cpp",
     "std::isfinite(p.hdop) && p.hdop >= 0", "std::isfinite(p.hdop) && p.hdop < 0"),
    ("log: the table's rows lose the acceleration rule", "tools/log/exportTracks.cpp",
     "bool bad = p.badQuality || p.outOfSequence || p.tooSharp;",
     "bool bad = p.badQuality || p.outOfSequence;"),
    ("log: an empty range exported as success", "tools/log/exportTracks.cpp",
     "        why = emptyRangeText(r.dir, r.range);\n        return rangeOutcome::empty;",
     "        why = emptyRangeText(r.dir, r.range);\n        return rangeOutcome::done;"),
    ("log: a reversed range accepted", "tools/log/logOptions.cpp",
     "*range.fromUs >= *range.toUs", "*range.fromUs > *range.toUs + 86400000000LL"),
    ("log: a date as --to ends at its start", "tools/log/logOptions.cpp",
     "return endOfDay ? *start + utc::microsPerDay : *start;", "return *start;"),
    ("log: the report's gaps need more than --gap", "tools/log/qualityReport.cpp",
     "if (gap >= o.gapSeconds) ++q.gaps;", "if (gap > o.gapSeconds) ++q.gaps;"),
    ("log: the report's longest gap stops at the last fix", "tools/log/qualityReport.cpp",
     "    gapTo(toSecond);\n", ""),
    ("log: missed polls left out of the report", "tools/log/qualityReport.cpp",
     "            ++out.missed;\n", ""),
    ("log: the reader drops the range's first microsecond", "tools/log/recordReader.cpp",
     "        sql_ += \" FROM nav WHERE received_us >= ?1 AND",
     "        sql_ += \" FROM nav WHERE received_us > ?1 AND"),

    # navcast
    ("navcast: data at --max-age called stale", "tools/cast/caster.cpp",
     "*age <= settings_.maxAge", "*age < settings_.maxAge"),
    ("navcast: data ahead of the clock taken as fresh", "tools/cast/caster.cpp",
     " && *age >= -settings_.clockTolerance;", ";"),
    ("navcast: the same sentence sent again each poll", "tools/cast/caster.cpp",
     "    if (sentence == lastShip_[which]) return;\n", ""),
    ("navcast: a lost fix sent with the old position", "tools/cast/caster.cpp",
     "bool valid = quality > 0 && onEarth(lat, lon);", "bool valid = onEarth(lat, lon);"),
    ("navcast: AIS latitude in the longitude's width", "tools/cast/aisEncoder.cpp",
     "b.putSigned(roundTo(p.lat, 600000), 27);", "b.putSigned(roundTo(p.lat, 600000), 28);"),
    ("navcast: DCC without its side", "tools/cast/routeLine.cpp",
     "n.side < 0 ? -n.distance : n.distance", "n.distance"),
    ("navcast: the foot of the perpendicular not sought", "tools/cast/routeLine.cpp",
     "if (std::fabs(next - s) < 1e-5) break;", "break;"),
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


def build(tree, part):
    targets = [Path(binary).name for binary in PARTS[part][1]]
    status, out = run(["cmake", "--build", "--preset", "release", "--target", *targets], tree)
    return status == 0, out


def failed_tests(output):
    return sorted(set(re.findall(r"^\[  FAILED  \] (\S+\.\S+)", output, re.M)))


def run_tests(tree, part):
    """None when every test of the part passed, else what failed."""
    for binary in PARTS[part][1]:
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
    parser.add_argument("--part", choices=sorted(PARTS), action="append",
                        help="only this part's faults (may be given more than once)")
    parser.add_argument("--list", action="store_true",
                        help="list the faults, marking those whose text is not in its file once")
    args = parser.parse_args()
    chosen = [m for m in MUTANTS
              if args.only in m[0] and (not args.part or part_of(m[1]) in args.part)]
    if args.list:
        for name, path, old, _ in chosen:
            found = (ROOT / path).read_text().count(old)
            print(f"{'' if found == 1 else 'STALE '}{path}: {name}")
        return 0
    parts = [p for p in PARTS if any(part_of(m[1]) == p for m in chosen)]

    tree = Path(tempfile.mkdtemp(prefix="tavrin-mutants-"))
    lines = []

    def say(text):
        print(text, flush=True)
        lines.append(text)

    try:
        copy_tree(tree)
        display = "ON" if "display" in parts else "OFF"
        status, out = run(["cmake", "--preset", "release", f"-DTAVRIN_DISPLAY={display}",
                           "-DTAVRIN_BENCHMARKS=OFF"], tree)
        if status != 0:
            print(out[-3000:])
            print("the unmutated tree does not configure", file=sys.stderr)
            return 2
        for part in parts:
            ok, out = build(tree, part)
            if not ok:
                print(out[-3000:])
                print(f"the unmutated tree does not build its {part} tests", file=sys.stderr)
                return 2
            failure = run_tests(tree, part)
            if failure:
                print(f"the unmutated tree fails its {part} tests: {failure}", file=sys.stderr)
                return 2

        tally = {part: {"killed": [], "survived": [], "stale": [], "unbuilt": []} for part in parts}
        started = time.monotonic()
        for i, (name, path, old, new) in enumerate(chosen, 1):
            part = part_of(path)
            outcome = tally[part]
            source = tree / path
            text = source.read_text()
            if text.count(old) != 1:
                outcome["stale"].append(name)
                say(f"[{i}/{len(chosen)}] STALE     {name}")
                continue
            source.write_text(text.replace(old, new))
            try:
                ok, _ = build(tree, part)
                if not ok:
                    outcome["unbuilt"].append(name)
                    say(f"[{i}/{len(chosen)}] NO BUILD  {name}")
                    continue
                failure = run_tests(tree, part)
            finally:
                source.write_text(text)
            if failure:
                outcome["killed"].append(name)
                say(f"[{i}/{len(chosen)}] killed    {name}: {failure}")
            else:
                outcome["survived"].append(name)
                say(f"[{i}/{len(chosen)}] SURVIVED  {name}")

        say("")
        say(f"in {time.monotonic() - started:.0f} s:")
        for part in parts:
            outcome = tally[part]
            scored = len(outcome["killed"]) + len(outcome["survived"])
            share = f" ({100.0 * len(outcome['killed']) / scored:.0f}%)" if scored else ""
            say(f"{part}: {len(outcome['killed'])} of {scored} faults killed{share}")
            for title, key in (("survived", "survived"), ("stale (text not found)", "stale"),
                               ("did not build", "unbuilt")):
                for n in outcome[key]:
                    say(f"  {title}: {n}")
        REPORT.parent.mkdir(parents=True, exist_ok=True)
        REPORT.write_text("\n".join(lines) + "\n")
        bad = any(outcome[k] for outcome in tally.values() for k in ("survived", "stale", "unbuilt"))
        return 1 if bad else 0
    finally:
        shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
