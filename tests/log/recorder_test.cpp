// The writing side: one transaction per second of rows, the split at midnight with its
// manifest line, and a disk that fills and is freed.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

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

TEST(Recorder, CommitsOnceASecondAtTenPollsASecond) {
    tempFolder dir;
    navlog::recorder rec({dir.path(), navlog::syncMode::normal}, nullptr,
                         [](const std::string &) {});
    std::string why;
    std::int64_t start = utcMicros(2026, 3, 5, 12, 0, 0);
    ASSERT_TRUE(rec.start(start, why)) << why;
    for (int i = 0; i < 10; ++i) {
        std::int64_t at = start + i * 100000;
        rec.addRow(rowFor(at, fixAt(at / 1000000)));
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
    for (auto t : times) rows.push_back(rowFor(t, fixAt(t / 1000000)));
    if (heldAcrossMidnight) {
        navlog::recorder rec({dir.path(), navlog::syncMode::normal}, nullptr,
                             [](const std::string &) {});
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
        navlog::recorder rec({dir.path(), navlog::syncMode::full}, nullptr,
                             [](const std::string &) {});
        std::string why;
        ASSERT_TRUE(rec.start(late, why));
        rec.addRow(rowFor(late, fixAt(late / 1000000)));
        ASSERT_TRUE(rec.commit());
        // Gone without reaching the next day, as after a kill.
    }
    EXPECT_FALSE(navlog::manifestHas(dir.path(), "2026-03-05"));
    navlog::recorder rec({dir.path(), navlog::syncMode::full}, nullptr, [](const std::string &) {});
    std::string why;
    ASSERT_TRUE(rec.start(utcMicros(2026, 3, 6, 0, 0, 5), why));
    EXPECT_TRUE(navlog::manifestHas(dir.path(), "2026-03-05"));
}

// A filesystem of 512 KiB of its own, in a mount namespace of this process: nothing on the host
// fills. Needs root (or a user namespace); skipped where neither is allowed.
bool mountSmallDisk(const std::string &where) {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // In a chroot / is no mount point; /tmp, where the folder is, may be.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        mount(nullptr, "/tmp", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    return mount("tmpfs", where.c_str(), "tmpfs", 0, "size=512k") == 0;
}

TEST(Recorder, SurvivesAFullDiskAndSaysSoOnce) {
    tempFolder dir;
    if (!mountSmallDisk(dir.path())) GTEST_SKIP() << "no private mount namespace here";
    std::vector<std::string> said;
    navlog::recorder rec({dir.path(), navlog::syncMode::full}, nullptr,
                         [&](const std::string &text) { said.push_back(text); });
    std::string why;
    std::int64_t start = utcMicros(2026, 3, 5, 12, 0, 0);
    ASSERT_TRUE(rec.start(start, why)) << why;
    rec.addRow(rowFor(start, fixAt(start / 1000000)));
    ASSERT_TRUE(rec.commit());

    // Fill what is left, then keep recording for a while.
    std::string filler = dir.path() + "/filler";
    {
        std::ofstream fill(filler, std::ios::binary);
        std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    }
    int failures = 0;
    std::int64_t at = start;
    for (int second = 1; second <= 200; ++second) {
        at = start + second * 1000000LL;
        rec.addRow(rowFor(at, fixAt(at / 1000000)));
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
    umount2(dir.path().c_str(), MNT_DETACH);
}

}  // namespace

namespace {

// A reader that opens the day's file in the moment navlog has made it but not yet written its
// schema finds nothing in it, rather than a file of an unknown version.
TEST(Recorder, AFileStillBeingMadeReadsAsEmpty) {
    tempFolder dir;
    std::int64_t at = logTest::utcMicros(2026, 3, 5, 12, 0, 0);
    writeRows(dir.path(), {rowFor(at, fixAt(at / 1000000))});
    std::ofstream(navlog::dayFilePath(dir.path(), "2026-03-06"));  // made, nothing in it yet
    std::string why;
    int rows = 0;
    EXPECT_TRUE(navlog::readRows(
        dir.path(), {}, "\"SHIP.GPS.LAT\"", [&](sqlite3_stmt *) { ++rows; }, why))
        << why;
    EXPECT_EQ(rows, 1);
}

}  // namespace
