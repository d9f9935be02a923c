#include "recordedHistory.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace display {
namespace {

// One CSV line split into fields; navlog quotes a field only when it holds a comma or a quote.
std::vector<std::string> splitCsv(std::string_view line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

// "2026-03-05T11:30:00.081634Z" as seconds since the epoch.
std::optional<double> isoSeconds(const std::string &text) {
    tm t{};
    int used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &used) != 6) {
        return std::nullopt;
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    double fraction = 0;
    if (text[static_cast<std::size_t>(used)] == '.')
        fraction = std::strtod(text.c_str() + used, nullptr);
    return static_cast<double>(timegm(&t)) + fraction;
}

std::optional<double> number(const std::string &text) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string isoTime(double seconds) {
    time_t whole = static_cast<time_t>(std::floor(seconds));
    tm t{};
    gmtime_r(&whole, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
    return text;
}

// Runs a program and gathers its standard output; its standard error goes where ours does.
bool runForOutput(const std::vector<std::string> &argv, std::string &out, std::string &why) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        why = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        execvp(args[0], args.data());
        std::fprintf(stderr, "navdisplay: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    close(pipeFds[1]);
    char chunk[65536];
    for (;;) {
        ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
        if (n > 0) {
            out.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        why = "cannot run " + argv[0] + " (the record's reader, package tavrin-log)";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = argv[0] + " could not read the record";
        return false;
    }
    return true;
}

}  // namespace

bool samplesFromExport(std::string_view csv, double spacingSeconds,
                       const std::function<void(const sampleValues &)> &add, std::string &why) {
    std::size_t lineEnd = csv.find('\n');
    std::vector<std::string> header = splitCsv(csv.substr(0, lineEnd));
    if (header.empty() || header[0] != "RECEIVED.UTC") {
        why = "the record's export does not start with RECEIVED.UTC";
        return false;
    }
    std::array<std::size_t, historyChannels.size()> columns{};
    for (std::size_t i = 0; i < historyChannels.size(); ++i) {
        columns[i] = 0;
        for (std::size_t c = 1; c < header.size(); ++c) {
            if (header[c] == historyChannels[i]) columns[i] = c;
        }
        if (columns[i] == 0) {
            why = "the record's export has no " + std::string(historyChannels[i]);
            return false;
        }
    }
    std::optional<double> last;
    while (lineEnd != std::string_view::npos) {
        std::size_t start = lineEnd + 1;
        lineEnd = csv.find('\n', start);
        std::string_view line = csv.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        if (line.empty()) continue;
        std::vector<std::string> fields = splitCsv(line);
        std::optional<double> received = isoSeconds(fields[0]);
        if (!received || fields.size() != header.size()) {
            why = "the record's export has a row that cannot be read: " + std::string(line);
            return false;
        }
        // A hundredth of the interval's slack, so that rows taken at the display's own rate
        // with a little jitter are all kept.
        if (last && *received - *last < spacingSeconds * 0.99) continue;
        last = received;
        sampleValues values;
        for (std::size_t i = 0; i < columns.size(); ++i) values[i] = number(fields[columns[i]]);
        add(values);
    }
    return true;
}

bool loadRecordedHistory(const recordedHistory &from, double nowSeconds, displayState &state,
                         std::size_t &added, std::string &why) {
    std::string csv;
    // The range starts on a whole second, a little before the history's window rather than in it.
    if (!runForOutput({from.navlog, "export", "--format", "csv", "--dir", from.dir, "--from",
                       isoTime(nowSeconds - from.seconds)},
                      csv, why)) {
        return false;
    }
    added = 0;
    return samplesFromExport(
        csv, from.spacingSeconds,
        [&](const sampleValues &values) {
            state.addSample(values);
            ++added;
        },
        why);
}

std::string navlogBeside(const std::string &self) {
    auto slash = self.rfind('/');
    if (slash != std::string::npos) {
        std::string beside = self.substr(0, slash + 1) + "navlog";
        if (access(beside.c_str(), X_OK) == 0) return beside;
    }
    return "navlog";
}

}  // namespace display
