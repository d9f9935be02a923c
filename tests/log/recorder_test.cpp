// The writing side: one transaction per second of rows, the split at midnight with its
// manifest line, and a disk that fills and is freed.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "log/poller.h"
#include "log/recordReader.h"
#include "log/sha256.h"
#include "logTestKit.h"

namespace {

using namespace logTest;

std::int64_t countRows(const std::string &file) {
    return std::stoll(sqliteValue(file, "SELECT count(*) FROM nav"));
}

fixValues fixAt(std::int64_t second) {
    return {second, second, 36.75, -122.05, 1, static_cast<double>(second), 36.75, -122.05, 100};
}

// A row received at `at` whose fixes are dated to its whole second.
navlog::navRow rowAt(std::int64_t at) {
    return rowFor(at, fixAt(at / 1000000));
}

TEST(Recorder, CommitsOnceASecondAtTenPollsASecond) {
    tempFolder dir;
    navlog::recorder rec({dir.path(), navlog::syncMode::normal}, [](const std::string &) {});
    std::string why;
    std::int64_t start = utcMicros(2026, 3, 5, 12, 0, 0);
    ASSERT_TRUE(rec.start(start, why)) << why;
    for (int i = 0; i < 10; ++i) {
        std::int64_t at = start + i * 100000;
        rec.addRow(rowAt(at));
        rec.commitIfDue(at + 100000);
        // The tenth poll's successor is in the next second: only then is the second written.
        EXPECT_EQ(rec.rowsCommitted(), i < 9 ? 0 : 10) << "after poll " << i;
    }
    std::string file = navlog::dayFilePath(dir.path(), "2026-03-05");
    EXPECT_EQ(countRows(file), 10);
}

void splitAtMidnight(bool heldAcrossMidnight);

// The clock is driven across midnight as a stepped clock would be: 23:59:59.9, then 00:00:00.1,
// with a missed poll on each side. Rows are written second by second as the poll loop writes
// them, or held across midnight and written at once, as after a full disk.
TEST(Recorder, SplitsRowsExactlyAtMidnightAndExportJoinsThem) {
    for (bool heldAcrossMidnight : {false, true}) {
        SCOPED_TRACE(heldAcrossMidnight ? "held across midnight" : "second by second");
        splitAtMidnight(heldAcrossMidnight);
    }
}

void splitAtMidnight(bool heldAcrossMidnight) {
    tempFolder dir;
    std::vector<std::int64_t> times = {
        utcMicros(2026, 3, 5, 23, 59, 58.9), utcMicros(2026, 3, 5, 23, 59, 59.9),
        utcMicros(2026, 3, 6, 0, 0, 0.1),    utcMicros(2026, 3, 6, 0, 0, 1.1),
        utcMicros(2026, 3, 6, 0, 0, 2.1),
    };
    std::vector<navlog::navRow> rows;
    for (auto t : times) rows.push_back(rowAt(t));
    if (heldAcrossMidnight) {
        navlog::recorder rec({dir.path(), navlog::syncMode::normal}, [](const std::string &) {});
        std::string why;
        ASSERT_TRUE(rec.start(times.front(), why)) << why;
        rec.addMissed(utcMicros(2026, 3, 5, 23, 59, 59.5), "no reply");
        rec.addMissed(utcMicros(2026, 3, 6, 0, 0, 0.5), "no reply");
        for (const auto &row : rows) rec.addRow(row);
        ASSERT_TRUE(rec.commit());
    } else {
        writeRows(dir.path(), rows);
    }

    std::string before = navlog::dayFilePath(dir.path(), "2026-03-05");
    std::string after = navlog::dayFilePath(dir.path(), "2026-03-06");
    EXPECT_EQ(sqliteValue(before, "SELECT group_concat(received_us) FROM nav"),
              std::to_string(times[0]) + "," + std::to_string(times[1]));
    EXPECT_EQ(countRows(after), 3);

    // The closed day: checkpointed into one file, checked, and hashed in the manifest.
    EXPECT_FALSE(std::filesystem::exists(before + "-wal"));
    std::ifstream manifest(dir.path() + "/manifest.txt");
    std::string line;
    ASSERT_TRUE(std::getline(manifest, line));
    EXPECT_EQ(line, "2026-03-05 rows=2 missed=" + std::string(heldAcrossMidnight ? "1" : "0") +
                        " sha256=" + navlog::sha256File(before) + " quick_check=ok");
    EXPECT_FALSE(std::getline(manifest, line)) << "the open day has no line yet: " << line;

    std::string why;
    std::vector<std::int64_t> exported;
    navlog::timeRange range{utcMicros(2026, 3, 5, 23, 59, 0), utcMicros(2026, 3, 6, 0, 1, 0)};
    ASSERT_TRUE(navlog::readRows(
        dir.path(), range, "\"SHIP.GPS.LAT\"",
        [&](sqlite3_stmt *s) { exported.push_back(sqlite3_column_int64(s, 0)); }, why))
        << why;
    EXPECT_EQ(exported, times);
}

TEST(Recorder, ClosesOutADayLeftOpenByACrashWhenStartedAgain) {
    tempFolder dir;
    std::int64_t late = utcMicros(2026, 3, 5, 23, 59, 59.5);
    {
        navlog::recorder rec({dir.path(), navlog::syncMode::full}, [](const std::string &) {});
        std::string why;
        ASSERT_TRUE(rec.start(late, why));
        rec.addRow(rowAt(late));
        ASSERT_TRUE(rec.commit());
        // Gone without reaching the next day, as after a kill.
    }
    EXPECT_FALSE(navlog::manifestHas(dir.path(), "2026-03-05"));
    navlog::recorder rec({dir.path(), navlog::syncMode::full}, [](const std::string &) {});
    std::string why;
    ASSERT_TRUE(rec.start(utcMicros(2026, 3, 6, 0, 0, 5), why));
    rec.finishCloseOuts();  // they run beside the polls
    EXPECT_TRUE(navlog::manifestHas(dir.path(), "2026-03-05"));
}

// A filesystem of 512 KiB of its own, in a mount namespace of this process: nothing on the host
// fills.
bool mountSmallDisk(const std::string &where) {
    return privateTmpfs(where, "size=512k");
}

// Writes `filler` until the disk it is on has no room left.
void fillUp(const std::string &filler) {
    std::ofstream fill(filler, std::ios::binary);
    std::string block(4096, 'x');
    while (fill.write(block.data(), block.size()) && fill.flush()) {
    }
}

TEST(Recorder, SurvivesAFullDiskAndSaysSoOnce) {
    tempFolder dir;
    if (!mountSmallDisk(dir.path())) GTEST_SKIP() << privateMountLacks;
    std::vector<std::string> said;
    navlog::recorder rec({dir.path(), navlog::syncMode::full},
                         [&](const std::string &text) { said.push_back(text); });
    std::string why;
    std::int64_t start = utcMicros(2026, 3, 5, 12, 0, 0);
    ASSERT_TRUE(rec.start(start, why)) << why;
    rec.addRow(rowAt(start));
    ASSERT_TRUE(rec.commit());

    // Fill what is left, then keep recording for a while.
    std::string filler = dir.path() + "/filler";
    fillUp(filler);
    int failures = 0;
    std::int64_t at = start;
    for (int second = 1; second <= 200; ++second) {
        at = start + second * 1000000LL;
        rec.addRow(rowAt(at));
        if (!rec.commit()) ++failures;
    }
    EXPECT_GT(failures, 0) << "the disk never filled";
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.size(), 1u) << "the full disk is reported once, not once a second";
    EXPECT_NE(said.front().find("full"), std::string::npos) << said.front();

    std::filesystem::remove(filler);
    ASSERT_TRUE(rec.commit());
    EXPECT_EQ(rec.pending(), 0u);
    EXPECT_EQ(said.size(), 2u);
    EXPECT_NE(said.back().find("nothing held in memory was lost"), std::string::npos)
        << said.back();
    std::string file = navlog::dayFilePath(dir.path(), "2026-03-05");
    EXPECT_EQ(countRows(file), 201);
    EXPECT_EQ(sqliteValue(file, "PRAGMA integrity_check"), "ok");

    // A second episode is said again, once each way: once per episode, not once a run.
    fillUp(filler);
    failures = 0;
    for (int second = 201; second <= 400; ++second) {
        at = start + second * 1000000LL;
        rec.addRow(rowAt(at));
        if (!rec.commit()) ++failures;
    }
    EXPECT_GT(failures, 0) << "the disk never filled again";
    std::filesystem::remove(filler);
    ASSERT_TRUE(rec.commit());
    ASSERT_EQ(said.size(), 4u) << said.back();
    EXPECT_NE(said[2].find("full"), std::string::npos) << said[2];
    EXPECT_NE(said[3].find("nothing held in memory was lost"), std::string::npos) << said[3];
    EXPECT_EQ(countRows(file), 401);
    umount2(dir.path().c_str(), MNT_DETACH);
}

}  // namespace

namespace {

// A reader that opens the day's file in the moment navlog has made it but not yet written its
// schema finds nothing in it, rather than a file of an unknown version.
TEST(Recorder, AFileStillBeingMadeReadsAsEmpty) {
    tempFolder dir;
    std::int64_t at = logTest::utcMicros(2026, 3, 5, 12, 0, 0);
    writeRows(dir.path(), {rowAt(at)});
    std::ofstream(navlog::dayFilePath(dir.path(), "2026-03-06"));  // made, nothing in it yet
    std::string why;
    int rows = 0;
    EXPECT_TRUE(navlog::readRows(
        dir.path(), {}, "\"SHIP.GPS.LAT\"", [&](sqlite3_stmt *) { ++rows; }, why))
        << why;
    EXPECT_EQ(rows, 1);
}

}  // namespace

namespace {

std::string fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<navlog::recordFile> setAsideFiles(const std::string &dir) {
    std::vector<navlog::recordFile> aside;
    for (auto &file : navlog::recordFiles(dir)) {
        if (file.setAside != 0) aside.push_back(file);
    }
    return aside;
}

// What was in the day's file before navlog met it, in each way it can be unusable.
struct unusableCase {
    const char *what;
    const char *reason;  // in the set-aside file's name
    std::function<void(const std::string &dir, const std::string &file)> make;
};

// Today's file cannot be written: it goes aside untouched under a name that says why, the
// message comes once, the day goes on in a new part that export reads with the rest, and the
// next day is not held up.
TEST(Recorder, SetsAnUnusableDayFileAsideAndGoesOnInAFreshOne) {
    std::int64_t day = utcMicros(2026, 3, 5, 12, 0, 0);
    std::vector<unusableCase> cases = {
        {"cut short", "truncated",
         [&](const std::string &dir, const std::string &file) {
             std::vector<navlog::navRow> rows;
             for (int i = 0; i < 400; ++i) {
                 std::int64_t at = day - 3600 * 1000000LL + i * 1000000LL;
                 rows.push_back(rowAt(at));
             }
             writeRows(dir, rows);
             sqliteValue(file, "PRAGMA wal_checkpoint(TRUNCATE)");
             std::filesystem::resize_file(file, 6000);
         }},
        {"not SQLite", "not-sqlite",
         [](const std::string &, const std::string &file) {
             std::ofstream out(file);
             for (int i = 0; i < 200; ++i) out << "this is a spreadsheet, not a database\n";
         }},
        {"a later schema version", "schema-9",
         [](const std::string &, const std::string &file) {
             sqliteValue(file, "PRAGMA user_version=9; CREATE TABLE nav(x); SELECT 1");
         }},
        {"a folder in its place", "folder",
         [](const std::string &, const std::string &file) {
             std::filesystem::create_directory(file);
             std::ofstream(file + "/notes.txt") << "someone's notes\n";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tempFolder dir;
        std::string file = navlog::dayFilePath(dir.path(), "2026-03-05");
        c.make(dir.path(), file);
        bool isFolder = std::filesystem::is_directory(file);
        std::string before = isFolder ? "" : fileBytes(file);

        std::vector<std::string> said;
        navlog::recorder rec({dir.path(), navlog::syncMode::normal},
                             [&](const std::string &text) { said.push_back(text); });
        std::string why;
        ASSERT_TRUE(rec.start(day, why)) << why;
        for (int i = 0; i < 3; ++i) {
            std::int64_t at = day + i * 1000000LL;
            rec.addRow(rowAt(at));
            ASSERT_TRUE(rec.commit()) << (said.empty() ? "" : said.back());
        }
        // Set aside under its reason, as it was.
        auto aside = setAsideFiles(dir.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].name, "2026-03-05.sqlite.unusable-" + std::string(c.reason) + "-1");
        if (isFolder) {
            EXPECT_TRUE(std::filesystem::exists(aside[0].path + "/notes.txt"));
        } else {
            EXPECT_TRUE(fileBytes(aside[0].path) == before) << "the set-aside file was changed";
        }
        ASSERT_EQ(said.size(), 1u) << "said once, not at each commit";
        EXPECT_NE(said[0].find("set aside as " + aside[0].name), std::string::npos) << said[0];

        // The day goes on in its second part, and a reader gets the day whole.
        EXPECT_EQ(rec.openDay(), "2026-03-05.2");
        EXPECT_EQ(countRows(navlog::dayFilePath(dir.path(), "2026-03-05.2")), 3);
        std::vector<std::int64_t> stored = storedTimes(dir.path());
        ASSERT_GE(stored.size(), 3u);
        EXPECT_EQ(stored.back(), day + 2000000);

        // The next day opens as usual, and the part written today gets its manifest line.
        std::int64_t tomorrow = utcMicros(2026, 3, 6, 0, 0, 1);
        rec.addRow(rowAt(tomorrow));
        ASSERT_TRUE(rec.commit());
        rec.finishCloseOuts();
        EXPECT_EQ(countRows(navlog::dayFilePath(dir.path(), "2026-03-06")), 1);
        EXPECT_TRUE(navlog::manifestHas(dir.path(), "2026-03-05.2"));
        EXPECT_EQ(said.size(), 1u) << said.back();
    }
}

// A file removed while it is written, and a folder made in its place, must not swallow the
// rows that follow.
TEST(Recorder, AFileReplacedWhileWrittenDoesNotSwallowRows) {
    tempFolder dir;
    std::vector<std::string> said;
    navlog::recorder rec({dir.path(), navlog::syncMode::normal},
                         [&](const std::string &text) { said.push_back(text); });
    std::string why;
    std::int64_t day = utcMicros(2026, 3, 5, 12, 0, 0);
    ASSERT_TRUE(rec.start(day, why)) << why;
    rec.addRow(rowAt(day));
    ASSERT_TRUE(rec.commit());
    std::string file = navlog::dayFilePath(dir.path(), "2026-03-05");
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    for (int i = 1; i <= 2; ++i) {
        std::int64_t at = day + i * 1000000LL;
        rec.addRow(rowAt(at));
        ASSERT_TRUE(rec.commit()) << (said.empty() ? "" : said.back());
    }
    EXPECT_EQ(countRows(navlog::dayFilePath(dir.path(), "2026-03-05.2")), 2);
    ASSERT_EQ(setAsideFiles(dir.path()).size(), 1u);
}

TEST(Recorder, ASecondRecorderInTheSameFolderIsRefused) {
    tempFolder dir;
    navlog::recorder first({dir.path(), navlog::syncMode::normal}, [](const std::string &) {});
    std::string why;
    std::int64_t day = utcMicros(2026, 3, 5, 12, 0, 0);
    ASSERT_TRUE(first.start(day, why)) << why;
    navlog::recorder second({dir.path(), navlog::syncMode::normal}, [](const std::string &) {});
    EXPECT_FALSE(second.start(day, why));
    EXPECT_NE(why.find("another navlog"), std::string::npos) << why;
}

TEST(Recorder, MakesItsFolderAndItsParents) {
    tempFolder dir;
    std::string deep = dir.path() + "/cruise/rec";
    navlog::recorder rec({deep, navlog::syncMode::normal}, [](const std::string &) {});
    std::string why;
    std::int64_t day = utcMicros(2026, 3, 5, 12, 0, 0);
    ASSERT_TRUE(rec.start(day, why)) << why;
    rec.addRow(rowAt(day));
    ASSERT_TRUE(rec.commit());
    EXPECT_EQ(countRows(navlog::dayFilePath(deep, "2026-03-05")), 1);
}

// The folder turns read-only with rows held: no retrying for ever, but a fatal state, and the
// held rows saved in a folder elsewhere that reads as a record.
TEST(Recorder, AFolderThatCannotBeWrittenIsFatalAndItsHeldRowsAreRescued) {
    tempFolder dir, rescue;
    if (!mountSmallDisk(dir.path())) GTEST_SKIP() << privateMountLacks;
    std::vector<std::string> said;
    navlog::recorder rec({dir.path(), navlog::syncMode::normal},
                         [&](const std::string &text) { said.push_back(text); });
    std::string why;
    std::int64_t day = utcMicros(2026, 3, 5, 12, 0, 0);
    ASSERT_TRUE(rec.start(day, why)) << why;
    for (int i = 0; i < 5; ++i) {
        std::int64_t at = day + i * 200000LL;
        rec.addRow(rowAt(at));
    }
    rec.addMissed(day + 1100000, "no reply");
    ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    EXPECT_FALSE(rec.commit());
    ASSERT_TRUE(rec.fatal());
    EXPECT_NE(rec.fatalWhy().find("cannot write"), std::string::npos) << rec.fatalWhy();
    EXPECT_EQ(rec.pending(), 6u);

    std::string where;
    ASSERT_TRUE(rec.rescue(rescue.path(), where, why)) << why;
    EXPECT_EQ(storedTimes(where).size(), 5u);
    EXPECT_EQ(rec.pending(), 0u);
    umount2(dir.path().c_str(), MNT_DETACH);

    // And a folder read-only from the start is refused at once.
    tempFolder later;
    ASSERT_TRUE(mountSmallDisk(later.path()));
    ASSERT_EQ(mount(nullptr, later.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    navlog::recorder refused({later.path(), navlog::syncMode::normal}, [](const std::string &) {});
    EXPECT_FALSE(refused.start(day, why));
    EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
    umount2(later.path().c_str(), MNT_DETACH);
}

// A reader inside yesterday's file at midnight delays its manifest line; it never loses it, and
// the new day is written meanwhile.
TEST(Recorder, ABusyFileAtMidnightGetsItsManifestLineOnceFree) {
    tempFolder dir;
    std::int64_t late = utcMicros(2026, 3, 5, 23, 59, 59.5);
    std::mutex saidMutex;
    std::vector<std::string> said;
    auto heard = [&](const std::string &text) {
        std::lock_guard lock(saidMutex);
        for (const auto &line : said) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    };
    {
        navlog::recorder rec({dir.path(), navlog::syncMode::normal}, [&](const std::string &text) {
            std::lock_guard lock(saidMutex);
            said.push_back(text);
        });
        std::string why;
        ASSERT_TRUE(rec.start(late, why)) << why;
        rec.addRow(rowAt(late));
        ASSERT_TRUE(rec.commit());
        navlog::sqliteDb reader;
        ASSERT_TRUE(
            navlog::openDayForReading(navlog::dayFilePath(dir.path(), "2026-03-05"), reader, why))
            << why;
        ASSERT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM nav;", why)) << why;
        std::int64_t early = utcMicros(2026, 3, 6, 0, 0, 0.5);
        rec.addRow(rowAt(early));
        ASSERT_TRUE(rec.commit());
        EXPECT_EQ(countRows(navlog::dayFilePath(dir.path(), "2026-03-06")), 1);
        // The reader stays until the close-out has met it and put it off.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!heard("will try again") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(heard("will try again"));
        ASSERT_TRUE(reader.exec("COMMIT", why)) << why;
        reader.close();
    }
    EXPECT_TRUE(navlog::manifestHas(dir.path(), "2026-03-05"));
}

// Started again during the day, navlog goes on in the same file and still closes it out when
// the day changes, with every row of the day counted.
TEST(Recorder, ARestartDuringTheDayStillClosesItOut) {
    tempFolder dir;
    std::int64_t morning = utcMicros(2026, 3, 5, 8, 0, 0);
    writeRows(dir.path(), {rowAt(morning)});
    std::int64_t evening = utcMicros(2026, 3, 5, 23, 59, 59);
    std::int64_t next = utcMicros(2026, 3, 6, 0, 0, 1);
    writeRows(dir.path(), {rowAt(evening), rowAt(next)});
    std::ifstream manifest(dir.path() + "/manifest.txt");
    std::string line;
    ASSERT_TRUE(std::getline(manifest, line));
    EXPECT_TRUE(line.starts_with("2026-03-05 rows=2 ")) << line;
}

// At the cap the oldest go, never the newest, and how many is said.
TEST(Recorder, AtTheCapTheOldestGoAndTheCountIsSaid) {
    tempFolder dir;
    std::vector<std::string> said;
    navlog::recorder rec({dir.path(), navlog::syncMode::normal, 5},
                         [&](const std::string &text) { said.push_back(text); });
    std::string why;
    std::int64_t day = utcMicros(2026, 3, 5, 12, 0, 0);
    ASSERT_TRUE(rec.start(day, why)) << why;
    std::vector<std::int64_t> hosts;
    for (int i = 0; i < 8; ++i) {
        std::int64_t at = day + i * 1000000LL;
        hosts.push_back(at);
        rec.addRow(rowAt(at));
    }
    EXPECT_EQ(rec.pending(), 5u);
    EXPECT_EQ(rec.dropped(), 3);
    ASSERT_EQ(said.size(), 1u) << "the first drop is said, not each one";
    ASSERT_TRUE(rec.commit());
    EXPECT_EQ(storedTimes(dir.path()), std::vector<std::int64_t>(hosts.begin() + 3, hosts.end()));
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said.back().find(" 3 rows"), std::string::npos) << said.back();
}

}  // namespace

namespace {

std::string knownHeader() {
    std::string header;
    for (auto name : navproto::knownChannels()) {
        if (!header.empty()) header += ',';
        header += name;
    }
    return header;
}
const std::string goodHeader = knownHeader();

// A server restarted as another build between two polls (latitude and longitude swapped): the
// rows since the last header that still matched are not stored under names the server no longer
// gives, but kept as missed polls that say why.
TEST(Poller, StoresARowOnlyBetweenTwoMatchingHeaders) {
    std::string swapped = goodHeader;
    swapped.replace(swapped.find("SHIP.GPS.LAT,SHIP.GPS.LON"), 25, "SHIP.GPS.LON,SHIP.GPS.LAT");
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the header changed" : "the same header");
        tempFolder dir;
        navlog::recorder rec({dir.path(), navlog::syncMode::normal}, [](const std::string &) {});
        std::string why;
        std::int64_t t = utcMicros(2026, 3, 5, 12, 0, 0);
        ASSERT_TRUE(rec.start(t, why)) << why;
        navlog::poller p(rec);
        using navproto::askResult;
        ASSERT_TRUE(p.needsHeader(t));
        ASSERT_TRUE(p.takeHeader(t, askResult::answered, goodHeader));
        for (int i = 0; i < 3; ++i) {
            std::int64_t at = t + i * 100000;
            EXPECT_FALSE(p.needsHeader(at)) << "asked again within the second";
            p.takeRecord(at, askResult::answered, recordText(fixAt(at / 1000000)));
        }
        std::int64_t nextSecond = t + 1000000;
        ASSERT_TRUE(p.needsHeader(nextSecond)) << "the second's rows wait for a header";
        p.takeHeader(nextSecond, askResult::answered, changed ? swapped : goodHeader);
        ASSERT_TRUE(rec.commit());
        std::string file = navlog::dayFilePath(dir.path(), "2026-03-05");
        EXPECT_EQ(countRows(file), changed ? 0 : 3);
        EXPECT_EQ(sqliteValue(file,
                              "SELECT count(*) FROM missed WHERE reason LIKE "
                              "'the server''s channels changed%'"),
                  changed ? "3" : "0");
    }
}

TEST(Poller, AReplyLongerThanAnyRecordIsNotStored) {
    tempFolder dir;
    navlog::recorder rec({dir.path(), navlog::syncMode::normal}, [](const std::string &) {});
    std::string why;
    std::int64_t t = utcMicros(2026, 3, 5, 12, 0, 0);
    ASSERT_TRUE(rec.start(t, why)) << why;
    navlog::poller p(rec);
    ASSERT_TRUE(p.takeHeader(t, navproto::askResult::answered, goodHeader));
    // 26 fields, the clock text 65,000 characters long.
    std::string huge = recordText(fixAt(t / 1000000));
    std::size_t text = huge.rfind(",+0");
    std::size_t start = huge.rfind(',', text - 1) + 1;
    huge.replace(start, text - start, std::string(65000, 'x'));
    p.takeRecord(t, navproto::askResult::answered, huge);
    p.finish(navproto::askResult::answered, goodHeader);
    ASSERT_TRUE(rec.commit());
    std::string file = navlog::dayFilePath(dir.path(), "2026-03-05");
    EXPECT_EQ(countRows(file), 0);
    EXPECT_EQ(sqliteValue(file, "SELECT count(*) FROM missed WHERE reason LIKE 'record:%'"), "1");
}

// A server away is one stretch of missed polls, said once and once when it is back, whatever
// reasons the stretch goes through.
TEST(Poller, SaysAStretchOfMissedPollsOnceEachWay) {
    tempFolder dir;
    navlog::recorder rec({dir.path(), navlog::syncMode::normal}, [](const std::string &) {});
    std::string why;
    std::int64_t t = utcMicros(2026, 3, 5, 12, 0, 0);
    ASSERT_TRUE(rec.start(t, why)) << why;
    navlog::poller p(rec);
    using navproto::askResult;
    int changes = 0;
    for (int episode = 0; episode < 2; ++episode) {
        for (auto result : {askResult::noReply, askResult::refused, askResult::noReply}) {
            p.takeHeader(t, result, "");
            changes += p.stateChanged();
        }
        p.takeHeader(t, askResult::answered, "not a header");
        changes += p.stateChanged();
        EXPECT_EQ(changes, 2 * episode + 1);
        ASSERT_TRUE(p.takeHeader(t, askResult::answered, goodHeader));
        p.takeRecord(t, askResult::answered, recordText(fixAt(t / 1000000)));
        changes += p.stateChanged();
        EXPECT_EQ(changes, 2 * episode + 2);
    }
}

}  // namespace

namespace {

// --clock-tolerance: a fix dated a moment ahead of the host clock (a GPS a little ahead of the
// logging host) is kept within the tolerance and dropped beyond it.
TEST(NavlogHelp, ClockToleranceKeepsAFixDatedALittleAhead) {
    tempFolder dir;
    std::vector<navlog::navRow> rows;
    std::int64_t start = utcMicros(2026, 3, 5, 12, 0, 0);
    for (int i = 0; i < 5; ++i) {
        std::int64_t host = start / 1000000 + i;
        // The ship's fix one second ahead of the host; no vehicle fix at all.
        rows.push_back(
            rowFor(host * 1000000, {host, host + 1, 36.75 + i * 1e-4, -122.05, 1, 0, 0, 0, 0}));
    }
    writeRows(dir.path(), rows);
    struct toleranceCase {
        const char *option;
        std::size_t points;
    } cases[] = {{"", 5}, {"--clock-tolerance 1.5", 5}, {"--clock-tolerance 0.5", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(*c.option != '\0' ? c.option : "the default, 2 s");
        std::string gpx = commandOutput(std::string("'") + NAVLOG_PATH + "' export --dir " +
                                        dir.path() + " --format gpx " + c.option);
        std::size_t points = 0;
        for (std::size_t at = gpx.find("<trkpt"); at != std::string::npos;
             at = gpx.find("<trkpt", at + 1)) {
            ++points;
        }
        EXPECT_EQ(points, c.points) << gpx;
    }
}

}  // namespace

namespace {

// The ring against a plain queue: entries of every size, wrapping round its end, growing,
// dropped at the cap and removed by day, always come back as they went in and in order.
TEST(HeldRows, GiveBackWhatWentInThroughWrapsGrowthAndTheCap) {
    std::mt19937 random(12345);
    for (std::size_t cap : {std::size_t{7}, std::size_t{3000}}) {
        SCOPED_TRACE("cap " + std::to_string(cap));
        navlog::heldRows held(cap);
        std::deque<std::pair<std::int64_t, std::string>> model;  // reason, or the row's lat text
        // Ending 15 s after midnight, so that the last entries straddle the change of day.
        std::int64_t at = utcMicros(2026, 3, 6, 0, 0, 15) - 20000 * 100000LL;
        navlog::navRow unpacked;
        for (int step = 0; step < 20000; ++step) {
            at += 100000;
            if (random() % 3 == 0) {
                std::string reason(random() % 300, static_cast<char>('a' + random() % 26));
                held.pushMissed(at, reason);
                model.emplace_back(at, "missed:" + reason);
            } else {
                navlog::navRow row = rowAt(at);
                row.cells[navproto::hostTimeText].text.assign(random() % 400, 'x');
                held.pushRow(row);
                model.emplace_back(
                    at, "row:" + std::to_string(row.cells[navproto::hostTimeText].text.size()));
            }
            if (model.size() > cap) model.pop_front();
            if (random() % 50 == 0) {
                std::size_t n = random() % (model.size() + 1);
                held.popOldest(n);
                model.erase(model.begin(), model.begin() + static_cast<long>(n));
            }
            ASSERT_EQ(held.size(), model.size());
        }
        // Every entry, then the day's removal keeping the next day's in order.
        std::size_t offset = held.begin();
        for (std::size_t i = 0; i < model.size(); ++i, offset = held.next(offset)) {
            navlog::heldRows::entry e = held.at(offset);
            ASSERT_EQ(e.us, model[i].first) << i;
            if (e.missed) {
                ASSERT_EQ("missed:" + std::string(e.body), model[i].second) << i;
            } else {
                navlog::heldRows::unpackRow(e, unpacked);
                ASSERT_EQ(
                    "row:" + std::to_string(unpacked.cells[navproto::hostTimeText].text.size()),
                    model[i].second)
                    << i;
                ASSERT_EQ(unpacked.receivedUs, e.us);
                ASSERT_EQ(unpacked.cells[navproto::shipLat].real, 36.75);
                ASSERT_EQ(unpacked.cells[navproto::hostUtc].integer, e.us / 1000000);
            }
        }
        std::int64_t nextDay = utcMicros(2026, 3, 6);
        held.removeBetween(nextDay - navlog::microsPerDay, nextDay);
        std::size_t left = 0;
        for (const auto &m : model) left += m.first >= nextDay;
        ASSERT_EQ(held.size(), left);
        ASSERT_GT(left, 0u);
        EXPECT_GE(held.at(held.begin()).us, nextDay);
    }
}

}  // namespace
