#include "recordedHistory.h"

#include <fcntl.h>
#include <signal.h>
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

}  // namespace

bool exportReader::takeLine(std::string_view line, std::string &why) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!sawHeader_) {
        std::vector<std::string> header = splitCsv(line);
        if (header.empty() || header[0] != "RECEIVED.UTC") {
            why = "the record's export does not start with RECEIVED.UTC";
            return false;
        }
        for (std::size_t i = 0; i < historyChannels.size(); ++i) {
            columns_[i] = 0;
            for (std::size_t c = 1; c < header.size(); ++c) {
                if (header[c] == historyChannels[i]) columns_[i] = c;
            }
            if (columns_[i] == 0) {
                why = "the record's export has no " + std::string(historyChannels[i]);
                return false;
            }
        }
        width_ = header.size();
        sawHeader_ = true;
        return true;
    }
    if (line.empty()) return true;
    std::vector<std::string> fields = splitCsv(line);
    std::optional<double> received = isoSeconds(fields[0]);
    if (!received || fields.size() != width_) {
        why = "the record's export has a row that cannot be read: " + std::string(line);
        return false;
    }
    if (capacity_ == 0) return true;
    // Slots counted from the hour of the first row, so that the same rows make the same slots in
    // whatever order they come: whole seconds for a second's interval.
    if (!origin_) origin_ = std::floor(*received / 3600) * 3600;
    // A millionth of a slot's slack, so that rows taken at the display's own rate fall in a
    // slot each rather than on the edge of the one before.
    auto slot = static_cast<long long>(std::floor((*received - *origin_) / spacing_ + 1e-6));
    auto [at, fresh] = slots_.try_emplace(slot);
    if (!fresh && at->second.first <= *received) return true;
    at->second.first = *received;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        at->second.second[i] = number(fields[columns_[i]]);
    }
    if (slots_.size() > capacity_) slots_.erase(slots_.begin());
    return true;
}

void exportReader::emit(const std::function<void(const sampleValues &)> &add) const {
    for (const auto &[slot, row] : slots_) add(row.second);
}

bool samplesFromExport(std::string_view csv, double spacingSeconds,
                       const std::function<void(const sampleValues &)> &add, std::string &why,
                       std::size_t capacity) {
    exportReader reader(spacingSeconds, capacity);
    for (;;) {
        std::size_t end = csv.find('\n');
        if (!reader.takeLine(csv.substr(0, end), why)) return false;
        if (end == std::string_view::npos) break;
        csv.remove_prefix(end + 1);
    }
    reader.emit(add);
    return true;
}

bool recordedHistory::start(const source &from, double nowSeconds, std::string &why) {
    navlog_ = from.navlog;
    // The range starts on a whole second, a little before the history's window rather than in it.
    std::vector<std::string> argv{
        from.navlog, "export", "--format", "csv",
        "--dir",     from.dir, "--from",   isoTime(nowSeconds - from.seconds)};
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
        // The display holds its stop signals back outside its wait; navlog gets them as usual.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(pipeFds[1], STDOUT_FILENO);
        execvp(args[0], args.data());
        std::fprintf(stderr, "navdisplay: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    close(pipeFds[1]);
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    fd_ = pipeFds[0];
    child_ = child;
    reader_.emplace(from.spacingSeconds, from.capacity);
    return true;
}

recordedHistory::~recordedHistory() {
    abandon();
}

bool recordedHistory::readSome() {
    if (fd_ < 0) return true;
    char chunk[65536];
    for (int turn = 0; turn < 16; ++turn) {
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        if (n <= 0) {
            if (!bad_ && !partial_.empty() && !reader_->takeLine(partial_, why_)) bad_ = true;
            close(fd_);
            fd_ = -1;
            return true;
        }
        if (bad_) continue;  // read to the end, so that navlog is not stopped by a broken pipe
        std::string_view text(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
            partial_.append(text.substr(0, end));
            if (!reader_->takeLine(partial_, why_)) bad_ = true;
            partial_.clear();
            text.remove_prefix(end + 1);
            if (bad_) break;
        }
        if (!bad_) partial_.append(text);
        // A line longer than any row of the record is not the export.
        if (partial_.size() > 1 << 20) {
            why_ = "the record's export has a line of more than 1 MB";
            bad_ = true;
            partial_ = std::string();
        }
    }
    return false;
}

bool recordedHistory::finish(const std::function<void(const sampleValues &)> &add,
                             std::size_t &added, std::string &why) {
    // Its output has ended, so it is ending: a second at most, then it is ended.
    int status = 0;
    for (int tries = 0; child_ > 0; ++tries) {
        pid_t done = waitpid(child_, &status, WNOHANG);
        if (done == child_ || (done < 0 && errno != EINTR)) break;
        if (tries == 100) {
            kill(child_, SIGKILL);
            while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
    child_ = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        why = "cannot run " + navlog_ + " (the record's reader, package tavrin-log)";
        return false;
    }
    // navlog's own status for a window with nothing recorded in it: an empty history, not a
    // failure to read one.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        added = 0;
        return true;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = navlog_ + " could not read the record";
        return false;
    }
    if (!bad_ && !reader_->sawHeader()) {
        why_ = "the record's export does not start with RECEIVED.UTC";
        bad_ = true;
    }
    if (bad_) {
        why = why_;
        return false;
    }
    added = 0;
    reader_->emit([&](const sampleValues &values) {
        add(values);
        ++added;
    });
    reader_.reset();
    return true;
}

void recordedHistory::abandon() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (child_ > 0) {
        // It only reads the record: nothing of it is lost, and nothing it does can delay a stop.
        kill(child_, SIGKILL);
        while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    child_ = -1;
}

std::string navlogBeside(const std::string &self) {
    auto slash = self.rfind('/');
    if (slash != std::string::npos) {
        std::string folder = self.substr(0, slash + 1);
        // Installed together, or the build tree's display/ and tools/ folders side by side.
        for (const char *where : {"navlog", "../tools/navlog"}) {
            std::string path = folder + where;
            if (access(path.c_str(), X_OK) == 0) return path;
        }
    }
    return "navlog";
}

}  // namespace display
