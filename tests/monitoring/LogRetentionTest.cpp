/*
 * Runs PruneLogs on temporary folders and compares the names it returns, in order, with the files
 * that should go. Dates in the file names decide a log's age; the file times play no part in the
 * setup. Limits on age and size are tried separately, and files that must stay are looked up on
 * disk afterwards.
 */
#include "monitoring/LogRetention.hpp"

#include "TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace virerud::monitoring {
namespace {

using testing::TempDir;

struct Case {
    const char* name;
    // Days first, then bytes; 0 switches that limit off.
    LogRetention limits;
    // In the order of removal, oldest day first.
    std::vector<std::string> removed;
};

TEST(LogRetention, OldestGoFirstByAgeThenSizeNeverTodayNorOtherFiles) {
    const std::string kb(1024, 'x');
    // With a limit of 3 days on the 15th, the files of the 13th, 14th and 15th stay and that of
    // the 12th goes. The six logs take 6 KB together, so a limit of 4 KB removes two.
    const Case cases[] = {
        {"within both limits", {30, 100 * 1024}, {}},
        {"too old", {3, 0}, {"2026-11-30:G1.txt", "2026-12-01:G1.txt", "2026-12-12:G1.txt"}},
        // Over the size: oldest first until it fits.
        {"too big", {0, 4 * 1024}, {"2026-11-30:G1.txt", "2026-12-01:G1.txt"}},
        // Today's file alone is over the size: it stays.
        {"today alone too big", {0, 1}, {"2026-11-30:G1.txt", "2026-12-01:G1.txt", "2026-12-12:G1.txt",
                                        "2026-12-13:G1.txt", "2026-12-14:G1.txt"}},
    };
    for (const Case& c : cases) {
        // Pruning deletes files, so each case starts from a fresh folder.
        TempDir dir;
        for (const char* day : {"2026-11-30", "2026-12-01", "2026-12-12", "2026-12-13", "2026-12-14", "2026-12-15"})
            dir.Write(std::string(day) + ":G1.txt", kb);
        dir.Write("log_failed_transaction.csv", kb);  // not a daily log: never touched
        dir.Write("notes.txt", kb);
        // A folder whose name starts like an old daily log must not turn up in the result.
        std::filesystem::create_directory(dir.Path("2026-01-01:G1.txt.d"));

        EXPECT_EQ(PruneLogs(dir.Path(""), c.limits, "2026-12-15", "2026-12-15"), c.removed) << c.name;
        for (const auto& gone : c.removed) EXPECT_FALSE(std::filesystem::exists(dir.Path(gone))) << c.name;
        for (const char* kept : {"2026-12-15:G1.txt", "log_failed_transaction.csv", "notes.txt"})
            EXPECT_TRUE(std::filesystem::exists(dir.Path(kept))) << c.name << ": " << kept;
    }
}

TEST(LogRetention, TheFileOfTheDayTheProgramStartedIsKeptHoweverOld) {
    TempDir dir;
    for (const char* day : {"2026-10-01", "2026-10-02", "2026-12-15"}) dir.Write(std::string(day) + ":G1.txt", "x");
    // Both October files are past 30 days, but the second bears the start day passed as the last
    // argument, and so it stays.
    EXPECT_EQ(PruneLogs(dir.Path(""), {30, 0}, "2026-12-15", "2026-10-02"), std::vector<std::string>{"2026-10-01:G1.txt"});
    EXPECT_TRUE(std::filesystem::exists(dir.Path("2026-10-02:G1.txt")));
}

TEST(LogRetention, AMissingFolderRemovesNothing) {
    EXPECT_TRUE(PruneLogs("/nonexistent/log_files", {}, "2026-12-15", "2026-12-15").empty());
}

}  // namespace
}  // namespace virerud::monitoring
