/*
 * Helpers for end-to-end tests of the companion programs. runTool starts a program, reads its
 * output to the end, then waits for its exit within a limit, and checkHelpAndVersion builds on it.
 * fakeServer binds a loopback UDP socket and answers queries from a thread that its constructor
 * starts and its destructor stops and joins; the two counters it shares with the test are atomic.
 * datagramSink collects datagrams on another loopback socket. tempDir, readFile and the JSON and
 * NMEA parsers let a test compare what was sent with what comes back.
 */
#include "toolRun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testSupport.h"

namespace toolsE2e {

toolResult runTool(const std::vector<std::string> &argv, std::chrono::milliseconds limit) {
    e2e::process p(argv);
    p.readStdout(SIZE_MAX, limit);  // to the end of its output
    toolResult r;
    r.status = p.waitExit(limit);
    r.out = p.out();
    r.err = p.err();
    return r;
}

std::vector<std::string> navquery(std::vector<std::string> args) {
    args.insert(args.begin(), NAVQUERY_PATH);
    return args;
}

std::vector<std::string> navreplay(std::vector<std::string> args) {
    args.insert(args.begin(), NAVREPLAY_PATH);
    return args;
}

std::string checkHelpAndVersion(const std::vector<std::string> &program) {
    const std::string &path = program.front();
    // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so a bare name is kept
    // whole; "/opt/bin/navquery" gives "navquery".
    std::string name = path.substr(path.rfind('/') + 1);
    toolResult help = runTool({path, "--help"});
    EXPECT_EQ(help.status, 0) << name;
    toolResult shortHelp = runTool({path, "-h"});
    EXPECT_EQ(shortHelp.status, 0) << name;
    EXPECT_EQ(shortHelp.out, help.out) << name;
    toolResult version = runTool({path, "--version"});
    EXPECT_EQ(version.status, 0) << name;
    // The version macro is a string literal joined to " " at compile time, so the expected line is
    // the name, a space, the version and a newline.
    EXPECT_EQ(version.out, name + " " TAVRIN_VERSION "\n");
    return help.out;
}

std::string dataFile(std::string_view name) {
    return std::string(TOOLS_TEST_DATA_DIR) + "/" + std::string(name);
}

namespace {

int loopbackSocket(int port) {
    int fd = testSupport::loopbackSocket(port);
    if (fd < 0) throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
    return fd;
}

}  // namespace

fakeServer::fakeServer(int port, std::string header, std::string record)
    : fakeServer(port, std::move(header), std::vector<std::string>{std::move(record)}) {}

// thread_ is declared after every other member, so fd_, header_, records_ and the counters all
// exist before serve() starts on the new thread.
fakeServer::fakeServer(int port, std::string header, std::vector<std::string> records)
    : fd_(loopbackSocket(port)),
      header_(std::move(header)),
      records_(std::move(records)),
      thread_([this] { serve(); }) {}

// stop_ is set first so the loop sees it within one 20 ms poll. The join comes before close so the
// thread never uses a closed descriptor.
fakeServer::~fakeServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
}

void answerQueries(int fd, const std::atomic<bool> &stop,
                   const std::function<const std::string &(bool header)> &reply) {
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // The short timeout exists only so the stop flag is checked; timeouts and poll errors both
        // go round again.
        if (poll(&p, 1, 20) <= 0) continue;
        char query[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // A UDP datagram longer than 2048 bytes is cut to fit, and only its start matters here.
        ssize_t n = recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) continue;
        const std::string &answer =
            reply(std::string_view(query, static_cast<std::size_t>(n)).starts_with("HEADER"));
        // The query is already counted by then, so an empty answer still advances the record
        // sequence.
        if (answer.empty()) continue;
        sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

void fakeServer::serve() {
    answerQueries(fd_, stop_, [this](bool wantsHeader) -> const std::string & {
        // With three records, record queries 0, 1 and 2 get records 0, 1 and 2, and every later
        // one gets record 2. records_ must not be empty.
        std::size_t turn =
            std::min(static_cast<std::size_t>(recordQueries_.load()), records_.size() - 1);
        // The reply is picked before its counter is increased. It is a reference to a member, and
        // the members outlive the serving thread.
        const std::string &reply = wantsHeader ? header_ : records_[turn];
        (wantsHeader ? headerQueries_ : recordQueries_)++;
        return reply;
    });
}

datagramSink::datagramSink(int port) : fd_(loopbackSocket(port)) {
    int size = 4 << 20;
    // Beyond the system's limit only with privilege; the ordinary limit still holds hundreds.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        // The result is ignored: a smaller buffer still works.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

datagramSink::~datagramSink() {
    close(fd_);
}

std::vector<std::string> datagramSink::receive(std::size_t count, std::chrono::milliseconds quiet) {
    std::vector<std::string> got;
    // 70000 bytes is more than the largest UDP payload, so no datagram is cut.
    std::string buf(70000, '\0');
    while (got.size() < count) {
        pollfd p{fd_, POLLIN, 0};
        // Silence for `quiet` ends the wait, so fewer than `count` datagrams may come back.
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) break;
        got.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
    return got;
}

tempDir::tempDir() {
    // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/navtools-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
}

tempDir::~tempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(dir_, ignored);
}

std::string tempDir::path(std::string_view name) const {
    return dir_ + "/" + std::string(name);
}

std::string tempDir::write(std::string_view name, std::string_view text) const {
    std::string p = path(name);
    // The temporary stream closes at the end of the statement, so the file is complete when its
    // path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

// A file that cannot be opened yields an empty string.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "a\n\nb\n" gives {"a", "", "b"}: there is no empty entry after a final newline, and a '\r' stays
// in its line.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string jsonValue(std::string_view json, std::string_view key) {
    // Built piece by piece: g++ 12 warns falsely about "literal" + string here.
    std::string quoted(1, '"');
    quoted += key;
    quoted += "\":";
    // The leading quote and the trailing colon make a key match only whole, so "ROV.POSITION.LAT"
    // does not match "ROV.POSITION.LAT.UTC".
    std::size_t at = json.find(quoted);
    if (at == std::string_view::npos) return {};
    std::string_view rest = json.substr(at + quoted.size());
    // For `"+0"}` the closing quote is at 3, so end is 4 and the quotes are kept. For `12.5,"x"`
    // the value stops at the comma, giving 12.5.
    std::size_t end = rest.starts_with('"') ? rest.find('"', 1) + 1 : rest.find_first_of(",}");
    return std::string(rest.substr(0, end));
}

std::vector<std::string> nmeaFields(std::string_view sentence) {
    sentence = sentence.substr(0, sentence.find('*'));
    std::vector<std::string> fields;
    for (;;) {
        std::size_t comma = sentence.find(',');
        // "$GPHDT,123.4,T" gives {"$GPHDT", "123.4", "T"}. Empty fields are kept, and a trailing
        // comma gives a last empty one.
        fields.emplace_back(sentence.substr(0, comma));
        if (comma == std::string_view::npos) return fields;
        sentence.remove_prefix(comma + 1);
    }
}

double nmeaDegrees(const std::string &value, int degreeDigits, const std::string &hemisphere) {
    // "3330.0000" with 2 degree digits and "S" gives 33 + 30/60 = 33.5, which becomes -33.5.
    double degrees = std::stod(value.substr(0, static_cast<std::size_t>(degreeDigits)));
    double minutes = std::stod(value.substr(static_cast<std::size_t>(degreeDigits)));
    double v = degrees + minutes / 60;
    return hemisphere == "S" || hemisphere == "W" ? -v : v;
}

std::int64_t nmeaSecondsOfDay(const std::string &time) {
    // "123456.78" gives 12*3600 + 34*60 + 56 = 45296; the fraction is dropped.
    return std::stoi(time.substr(0, 2)) * 3600 + std::stoi(time.substr(2, 2)) * 60 +
           std::stoi(time.substr(4, 2));
}

std::int64_t utcSeconds(int year, int month, int day, std::int64_t secondsOfDay) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // timegm reads tm as UTC whatever the local zone. 2014, 8, 1 with 199 seconds gives 1406851200
    // + 199 = 1406851399.
    return static_cast<std::int64_t>(timegm(&tm)) + secondsOfDay;
}

bool nmeaChecksumValid(std::string_view sentence) {
    std::size_t star = sentence.find('*');
    // The sentence must begin with '$' and end exactly two characters after '*'.
    if (!sentence.starts_with('$') || star == std::string_view::npos ||
        star + 3 != sentence.size()) {
        return false;
    }
    unsigned sum = 0;
    for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(sentence[i]);
    char want[3];
    // The digits are compared in upper case, so a checksum written in lower case fails.
    std::snprintf(want, sizeof want, "%02X", sum);
    return sentence.substr(star + 1) == want;
}

}  // namespace toolsE2e
