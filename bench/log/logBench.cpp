// The cruise record's costs, each against a baseline measured in the same run:
//  - rows stored per CPU second through navlog's recorder, at synchronous=FULL and NORMAL,
//    against a bare loop of one prepared insert with the same transaction per second;
//  - bytes per row, and what a day's file comes to at 1 and 10 rows a second;
//  - exporting a whole day at 1 row a second to each format, against `sqlite3 -csv` reading
//    the same file;
//  - memory per row held while the disk refuses, at the cap, against the rows kept as they are
//    made (a vector of navRow).
// CPU time, not wall time: the disk's fsync is the same for both sides and not navlog's cost.
//
//   log_bench NAVLOG [--quick]
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "log/dayFiles.h"
#include "log/heldRows.h"
#include "log/recorder.h"
#include "protocol/navProtocol.h"

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr std::int64_t dayStartUs = 1772668800LL * 1000000;  // 2026-03-05T00:00:00Z

// A record as the server sends it during a dive, second by second.
std::string recordAt(std::int64_t second, int i) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "%lld,%lld,NO_ITEM,NO_ITEM,%f,%f,2,5.500000,0.900000,%lld,%f,NO_ITEM,NO_ITEM,"
                  "NO_ITEM,%lld.000000,%f,%f,%f,NO_ITEM,NO_ITEM,NO_ITEM,NO_ITEM,2026,63,"
                  "Thu Mar  5 10:00:00 2026,+0",
                  static_cast<long long>(second), static_cast<long long>(second), 36.75 + i * 1e-6,
                  -122.05 + i * 1e-6, static_cast<long long>(second), 90.0 + (i % 360),
                  static_cast<long long>(second), 36.75 + i * 1e-6, -122.05 + i * 2e-6,
                  800 + (i % 1000) * 0.1);
    return text;
}

std::vector<navlog::navRow> makeRows(std::size_t count, int perSecond) {
    std::vector<navlog::navRow> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::int64_t at = dayStartUs + static_cast<std::int64_t>(i) * 1000000 / perSecond;
        std::string text = recordAt(at / 1000000, static_cast<int>(i));
        navproto::statusRecord record;
        std::string why;
        if (!navproto::parseRecord(text, record, why)) {
            std::fprintf(stderr, "log_bench: %s\n", why.c_str());
            std::exit(1);
        }
        rows.push_back(navlog::rowFromRecord(at, record));
    }
    return rows;
}

std::string freshFolder(const std::string &name) {
    std::string dir = "/tmp/navlog-bench-" + std::to_string(getpid()) + "-" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Through navlog's recorder, as its poll loop drives it.
double storeWithRecorder(const std::vector<navlog::navRow> &rows, navlog::syncMode sync,
                         const std::string &dir) {
    navlog::recorder rec({dir, sync}, [](const std::string &text) {
        std::fprintf(stderr, "log_bench: %s\n", text.c_str());
    });
    std::string why;
    rec.start(rows.front().receivedUs, why);
    double start = cpuSeconds();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rec.addRow(rows[i]);
        rec.commitIfDue(i + 1 < rows.size() ? rows[i + 1].receivedUs
                                            : rows[i].receivedUs + 1000000);
    }
    rec.commit();
    return cpuSeconds() - start;
}

// The least that can store the same rows: one prepared insert, one transaction per second of
// receive time, the same pragmas, values bound straight from the rows.
double storeBare(const std::vector<navlog::navRow> &rows, navlog::syncMode sync,
                 const std::string &dir) {
    std::string path = navlog::dayFilePath(dir, navlog::dayOf(rows.front().receivedUs));
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    std::string setup = std::string("PRAGMA journal_mode=WAL;") +
                        (sync == navlog::syncMode::full ? "PRAGMA synchronous=FULL;"
                                                        : "PRAGMA synchronous=NORMAL;");
    sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
    // The same table, made the same way, so that both sides write the same pages.
    {
        navlog::sqliteDb made;
        std::string why;
        navlog::openDayForWriting(path, sync, made, why);
    }
    sqlite3_stmt *insert = nullptr;
    std::string sql = navlog::insertRowSql();
    sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
    double start = cpuSeconds();
    std::int64_t second = rows.front().receivedUs / 1000000;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto &row : rows) {
        if (row.receivedUs / 1000000 != second) {
            sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
            second = row.receivedUs / 1000000;
        }
        sqlite3_bind_int64(insert, 1, row.receivedUs);
        int index = 2;
        for (const auto &c : row.cells) {
            switch (c.what) {
                case navlog::cell::kind::null:
                    sqlite3_bind_null(insert, index);
                    break;
                case navlog::cell::kind::integer:
                    sqlite3_bind_int64(insert, index, c.integer);
                    break;
                case navlog::cell::kind::real:
                    sqlite3_bind_double(insert, index, c.real);
                    break;
                case navlog::cell::kind::text:
                    sqlite3_bind_text(insert, index, c.text.data(), static_cast<int>(c.text.size()),
                                      SQLITE_STATIC);
                    break;
            }
            ++index;
        }
        sqlite3_bind_double(insert, index++, *row.shipAge);
        sqlite3_bind_double(insert, index, *row.vehicleAge);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double cpu = cpuSeconds() - start;
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return cpu;
}

// Runs a shell command, output thrown away, and returns the CPU time it and its children used.
double childCpu(const std::string &command) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", (command + " > /dev/null").c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "log_bench: '%s' failed\n", command.c_str());
        std::exit(1);
    }
    // sh execs the last command of a plain line, so this is the program's own time.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double fileBytes(const std::string &dir) {
    double total = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".sqlite") total += static_cast<double>(entry.file_size());
    }
    return total;
}

void verdict(const char *what, double ratio, double limit) {
    std::printf("| %s | %.2f× | ≤ %.2g× | %s |\n", what, ratio, limit,
                ratio <= limit ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: log_bench NAVLOG [--quick]\n");
        return 2;
    }
    std::string navlogPath = argv[1];
    bool quick = argc > 2 && std::string(argv[2]) == "--quick";
    int repeats = quick ? 1 : 3;

    std::printf("## The cruise record (navlog)\n\n");
    // Storing: ten rows a second, as fast as the disk takes the commits.
    std::size_t storeRows = quick ? 3000 : 20000;
    auto tenPerSecond = makeRows(storeRows, 10);
    std::printf(
        "| storing %zu rows, 10 a second, a commit a second | rows per CPU second | baseline rows "
        "per CPU second | ratio |\n|---|---|---|---|\n",
        storeRows);
    std::vector<std::pair<std::string, double>> storeRatios;
    for (auto sync : {navlog::syncMode::full, navlog::syncMode::normal}) {
        const char *name = sync == navlog::syncMode::full ? "FULL" : "NORMAL";
        double best = 1e9, bestBare = 1e9;
        for (int r = 0; r < repeats; ++r) {
            std::string a = freshFolder("recorder"), b = freshFolder("bare");
            best = std::min(best, storeWithRecorder(tenPerSecond, sync, a));
            bestBare = std::min(bestBare, storeBare(tenPerSecond, sync, b));
            std::filesystem::remove_all(a);
            std::filesystem::remove_all(b);
        }
        double n = static_cast<double>(storeRows);
        std::printf("| synchronous=%s | %.0f | %.0f | %.2f× |\n", name, n / best, n / bestBare,
                    best / bestBare);
        storeRatios.emplace_back(std::string("store at ") + name, best / bestBare);
    }

    // Size: a whole day at one row a second; ten a second from an hour of it.
    std::size_t dayRows = quick ? 8640 : 86400;
    std::string day = freshFolder("day");
    auto onePerSecond = makeRows(dayRows, 1);
    storeWithRecorder(onePerSecond, navlog::syncMode::normal, day);
    {
        navlog::sqliteDb db;
        std::string why;
        navlog::openDayForReading(navlog::dayFilePath(day, "2026-03-05"), db, why);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)", why);
    }
    double perRow = fileBytes(day) / static_cast<double>(dayRows);
    std::string hour = freshFolder("hour");
    storeWithRecorder(makeRows(quick ? 3600 : 36000, 10), navlog::syncMode::normal, hour);
    {
        navlog::sqliteDb db;
        std::string why;
        navlog::openDayForReading(navlog::dayFilePath(hour, "2026-03-05"), db, why);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)", why);
    }
    double perRowTen = fileBytes(hour) / (quick ? 3600.0 : 36000.0);
    std::printf("\n| size | bytes per row | a day's file |\n|---|---|---|\n");
    std::printf("| 1 row a second (%zu rows stored) | %.0f | %.1f MB |\n", dayRows, perRow,
                perRow * 86400 / 1e6);
    std::printf("| 10 rows a second (%s rows stored, the day worked out) | %.0f | %.1f MB |\n",
                quick ? "3,600" : "36,000", perRowTen, perRowTen * 864000 / 1e6);

    // Export: the day at 1/s through each format against sqlite3 -csv on the same file.
    std::string file = navlog::dayFilePath(day, "2026-03-05");
    double baseline = 1e9;
    for (int r = 0; r < repeats; ++r) {
        baseline =
            std::min(baseline, childCpu("sqlite3 -csv -header '" + file + "' 'SELECT * FROM nav'"));
    }
    std::printf(
        "\n| export of %zu rows | CPU s | `sqlite3 -csv` CPU s | ratio |\n|---|---|---|---|\n",
        dayRows);
    std::vector<std::pair<std::string, double>> exportRatios;
    for (const char *format : {"csv", "gpx", "geojson", "r2r"}) {
        double best = 1e9;
        for (int r = 0; r < repeats; ++r) {
            best = std::min(best,
                            childCpu(navlogPath + " export --dir " + day + " --format " + format));
        }
        std::printf("| %s | %.3f | %.3f | %.2f× |\n", format, best, baseline, best / baseline);
        exportRatios.emplace_back(std::string("export ") + format, best / baseline);
    }

    // Held rows: the cap's worth, packed in the ring, against the same rows as navRow structs.
    std::size_t capRows = quick ? 20000 : 200000;
    auto heldSample = makeRows(1000, 10);
    navlog::heldRows held(capRows);
    for (std::size_t i = 0; i < capRows; ++i) held.pushRow(heldSample[i % heldSample.size()]);
    double unpacked = sizeof(navlog::navRow);
    for (const auto &c : heldSample.front().cells) {
        // Text beyond the string's own inline room lives on the heap, with its terminator.
        if (c.text.size() > 15) unpacked += static_cast<double>(c.text.capacity() + 1);
    }
    double packed = static_cast<double>(held.capacity()) / static_cast<double>(capRows);
    std::printf(
        "\n| %zu rows held (the cap) | bytes per row | as navRow | ratio |\n"
        "|---|---|---|---|\n| packed in the ring | %.0f | %.0f | %.2f× |\n",
        capRows, packed, unpacked, packed / unpacked);

    std::printf("\n| target | ratio | limit | |\n|---|---|---|---|\n");
    for (const auto &[what, ratio] : storeRatios) verdict(what.c_str(), ratio, 1.2);
    for (const auto &[what, ratio] : exportRatios) verdict(what.c_str(), ratio, 2.0);
    verdict("held-row memory", packed / unpacked, 0.15);
    std::filesystem::remove_all(day);
    std::filesystem::remove_all(hour);
    return 0;
}
