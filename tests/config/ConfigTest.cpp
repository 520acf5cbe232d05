/*
 * Checks how a configuration file is loaded, reported on and rewritten, through real files in a
 * temporary folder. A test writes text with Write, loads it with Load, which also hands back what
 * was printed, and compares the record with kFull or a partly filled Config. The rewriting tests
 * then look at the text, the permissions and the folder left behind, or load the file again. The
 * working directory and the capture of standard output belong to the whole process, so these tests
 * cannot run side by side within one process.
 */
#include "config/Config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using virerud::config::Config;
using virerud::config::NewConfig;

namespace {

// Each test works in a fresh directory of its own, which is also the working directory, so the
// file names in the log lines are the bare ones the program uses.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The old directory is remembered before the change, so TearDown can go back to it.
        old = fs::current_path();
        dir = fs::temp_directory_path() /
              ("config-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        // The process leaves the folder before it is deleted; otherwise the next test would start
        // in a working directory that no longer exists, and current_path() would fail.
        fs::current_path(old);
        fs::remove_all(dir);
    }
    // Owner-only, as the lane's file is: a file open to others is reported at start.
    static void Write(const std::string& name, const std::string& text) {
        // The unnamed stream closes at the end of this statement, so the text is in the file
        // before the permissions are set.
        std::ofstream(name) << text;
        ::chmod(name.c_str(), 0600);
    }
    static std::string Read(const std::string& name) {
        std::ifstream in(name);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // NewConfig with its console output.
    static Config Load(const std::string& name, std::string& console) {
        ::testing::internal::CaptureStdout();
        // GoogleTest allows one capture of standard output at a time, so a test that captures by
        // itself must end that before it calls Load.
        Config c = NewConfig(name);
        console = ::testing::internal::GetCapturedStdout();
        return c;
    }
    // The mask drops the file type and keeps the permission bits together with the set-id and
    // sticky bits, so a stray special bit would show in a comparison.
    static unsigned Mode(const std::string& name) {
        struct stat st{};
        ::stat(name.c_str(), &st);
        return st.st_mode & 07777;
    }

    fs::path old, dir;
};

// The password holds a hash sign, a colon, quotes, spaces and a tilde, characters that can carry
// meaning in YAML, so it survives a rewrite only if the writer quotes it properly.
const Config kFull{"https://park.example/api", "gate-user", "s3cr#t: 'x' ~", 30, 600, 17, "G1"};

// The same values as kFull, with the keys in the reverse of the order a rewrite uses. The comment
// and the unknown key are there to show what loading ignores and a rewrite drops.
const char* const kFullYaml =
    "# lane settings\n"
    "gate: G1\n"
    "location: 17\n"
    "renew_rate: 600\n"
    "timeout: 30\n"
    "password: \"s3cr#t: 'x' ~\"\n"
    "user_name: gate-user\n"
    "base_url: https://park.example/api\n"
    "unknown: ignored\n";

TEST_F(ConfigFile, GateOnlyLeavesTheRestEmpty) {
    Write("config.yaml", "gate: G1\n");
    std::string console;
    EXPECT_EQ(Load("config.yaml", console), (Config{.Gate = "G1"}));
    // The one line: back-end calls without a timeout would have no limit.
    EXPECT_EQ(console.find('\n'), console.size() - 1) << console;
    EXPECT_NE(console.find("[ERROR] [CONFIG ]: timeout 0 is not a usable number of seconds for back-end calls: using 10"),
              std::string::npos)
        << console;
}

TEST_F(ConfigFile, WrongTypeIsReportedAndOtherKeysAreTaken) {
    std::string yaml = kFullYaml;
    // 11 is the length of "timeout: 30", so exactly that entry is replaced and the lines around it
    // stay whole.
    yaml.replace(yaml.find("timeout: 30"), 11, "timeout: abc");
    Write("config.yaml", yaml);
    std::string console;
    Config expected = kFull;
    // The value that cannot be read stays 0, while keys before and after it in the file are still
    // taken.
    expected.Timeout = 0;
    EXPECT_EQ(Load("config.yaml", console), expected);
    EXPECT_NE(console.find("[ERROR] [CONFIG ]: Parsing file config.yaml error: "), std::string::npos) << console;
    EXPECT_EQ(console.find("s3cr#t"), std::string::npos) << "the password must not be logged";
}

TEST_F(ConfigFile, UnreadableFileIsReportedAndLeavesAnEmptyConfig) {
    struct Case {
        const char* name;
        // The text tells the two failures apart: "open" for a missing file, "read" for the
        // directory, which can be opened but not read as a file.
        const char* reading;  // expected "Reading file" error text
        bool parsing;         // also a "Parsing file" line
    };
    fs::create_directory("dir.yaml");
    // A missing .yaml file gives the reading error alone, while .json and .txt give a parsing
    // error as well; the flag holds that difference for each name.
    for (const Case c : {Case{"config.yaml", "open config.yaml: ", false}, Case{"config.json", "open config.json: ", true},
                         Case{"config.txt", "open config.txt: ", true},
                         Case{"dir.yaml", "read dir.yaml: ", false}}) {
        std::string console;
        EXPECT_EQ(Load(c.name, console), Config{}) << c.name;
        EXPECT_NE(console.find(std::string("Reading file ") + c.name + " error: " + c.reading), std::string::npos)
            << console;
        // Both sides are booleans, so this fails when the parsing line is missing and also when it
        // appears without being expected.
        EXPECT_EQ(console.find(std::string("Parsing file ") + c.name + " error: ") != std::string::npos, c.parsing)
            << console;
        // Reading again and again keeps the same colour, not a growing list of codes.
        EXPECT_EQ(console.rfind("\x1b[31m[", 0), 0u) << console;
    }
}

TEST_F(ConfigFile, EndingChoosesTheDecoder) {
    // The JSON form has key names of its own; the YAML-style base_url at the end must not replace
    // the BaseUrl already given.
    const std::string json =
        R"({"BaseUrl":"https://park.example/api","UserName":"gate-user","Password":"s3cr#t: 'x' ~",)"
        R"("Timeout":30,"RenewRate":600,"Location":17,"Gate":"G1","base_url":"ignored"})";
    Write("config.json", json);
    Write("config.txt", kFullYaml);
    std::string console;
    EXPECT_EQ(Load("config.json", console), kFull);
    EXPECT_EQ(console, "");
    // The content is valid YAML, yet the .txt ending selects no decoder, so the record stays empty
    // and no parsing error is printed.
    EXPECT_EQ(Load("config.txt", console), Config{});
    EXPECT_EQ(console.find("Parsing file"), std::string::npos) << console;

    Write("bad.json", R"({"Gate":"G2","Timeout":"abc"})");
    // The gate is kept although the timeout beside it has the wrong type, as with YAML.
    EXPECT_EQ(Load("bad.json", console), (Config{.Gate = "G2"}));
    EXPECT_NE(console.find("Parsing file bad.json error: "), std::string::npos) << console;
}

TEST_F(ConfigFile, RoundTripKeepsTheSevenValuesInOrder) {
    Write("config.yaml", kFullYaml);
    std::string console;
    const Config read = Load("config.yaml", console);
    ASSERT_EQ(read, kFull);

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(read.UpdateConfig("config.yaml").has_value());
    console = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Configuration updated successfully"), std::string::npos) << console;

    EXPECT_EQ(Load("config.yaml", console), kFull);
    // The text itself is examined because loading it again would not show the order of the keys or
    // what was left out.
    const std::string text = Read("config.yaml");
    std::vector<std::size_t> at;
    for (const char* key : {"base_url:", "user_name:", "password:", "timeout:", "renew_rate:", "location:", "gate:"})
        at.push_back(text.find(key));
    // A missing key gives npos, the largest value. If a later key is found, the order breaks; if
    // none is, the last entry is npos, which the second condition catches.
    EXPECT_TRUE(std::ranges::is_sorted(at) && at.back() != std::string::npos) << text;
    EXPECT_EQ(text.find("# lane settings"), std::string::npos) << "comments are not kept: " << text;
    EXPECT_EQ(text.find("unknown"), std::string::npos) << text;
}

TEST_F(ConfigFile, CardReaderFramingIsOptionalAndKeptOnRewrite) {
    Write("config.yaml", "gate: G1\ncard_reader_framing: quiet\n");
    std::string console;
    Config read = Load("config.yaml", console);
    EXPECT_TRUE(read.CardReaderQuietFraming());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(read.UpdateConfig("config.yaml").has_value());
    ::testing::internal::GetCapturedStdout();
    // Reading the file again shows that the rewrite wrote the optional key too and did not drop it
    // with the unknown ones.
    EXPECT_TRUE(Load("config.yaml", console).CardReaderQuietFraming());

    Write("config.yaml", "gate: G1\ncard_reader_framing: slow\n");
    read = Load("config.yaml", console);
    // An unknown value is reported and then counts as not quiet, the same result as for a record
    // without the key.
    EXPECT_FALSE(read.CardReaderQuietFraming());
    EXPECT_NE(console.find("card_reader_framing \"slow\" is neither"), std::string::npos) << console;
    EXPECT_FALSE(kFull.CardReaderQuietFraming());
}

TEST_F(ConfigFile, UpdateLeavesOwnerOnlyPermission) {
    Write("config.yaml", "gate: G1\n");
    ::chmod("config.yaml", 0644);
    ::testing::internal::CaptureStdout();
    // The first target exists with wider permissions and the second does not exist yet, so both
    // replacing and creating a file must end in 0600.
    ASSERT_TRUE(kFull.UpdateConfig("config.yaml").has_value());
    ASSERT_TRUE(kFull.UpdateConfig("new.yaml").has_value());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Mode("config.yaml"), 0600u);
    EXPECT_EQ(Mode("new.yaml"), 0600u);
    // Listing the whole folder finds a leftover file whatever its name; sorting is needed because
    // directory_iterator gives no fixed order.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"config.yaml", "new.yaml"})) << "no temporary file is left";
}

TEST_F(ConfigFile, UpdateFailureIsReturnedAndLogged) {
    ::testing::internal::CaptureStdout();
    const auto result = kFull.UpdateConfig("missing-dir/config.yaml");
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text.rfind("failed to write file: ", 0), 0u) << result.error().text;
    // The caller and the log must get the same text, so the returned error is searched for in the
    // output.
    EXPECT_NE(console.find(result.error().text), std::string::npos) << console;
}

// Rewrites from two request tasks at once: each must succeed and the file must always hold one
// whole configuration.
TEST_F(ConfigFile, ConcurrentRewritesNeverMix) {
    // The two records differ in length, so a short text written over a long one would leave a tail
    // behind and show up as damage.
    Config other = kFull;
    other.BaseUrl = "https://another-and-much-longer-address.example/api/v2";
    other.Gate = "G2";
    ::testing::internal::CaptureStdout();
    std::atomic<int> failures = 0;
    {
        std::jthread a([&] {
            // A failed rewrite adds 1 and a successful one adds 0, so the total must stay 0 after
            // all 200 calls.
            for (int i = 0; i < 100; ++i) failures += !kFull.UpdateConfig("config.yaml").has_value();
        });
        std::jthread b([&] {
            for (int i = 0; i < 100; ++i) failures += !other.UpdateConfig("config.yaml").has_value();
        });
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures.load(), 0);
    std::string console;
    const Config last = Load("config.yaml", console);
    // Either writer may come last, so both records are accepted, but nothing made up of parts of
    // the two.
    EXPECT_TRUE(last == kFull || last == other) << Read("config.yaml");
    EXPECT_EQ(console, "");
}

TEST_F(ConfigFile, ApiTokenIsReadAndKeptByARewrite) {
    Write("config.yaml", std::string(kFullYaml) + "api_token: \"t0k#en\"\n");
    std::string console;
    Config expected = kFull;
    expected.ApiToken = "t0k#en";
    EXPECT_EQ(Load("config.yaml", console), expected);

    ::testing::internal::CaptureStdout();
    // RewriteConfig takes only the file name and reads the values from the file itself, whereas
    // UpdateConfig writes the record it is called on.
    ASSERT_TRUE(virerud::config::RewriteConfig("config.yaml").has_value());
    console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("t0k#en"), std::string::npos) << "the token must not be logged";
    EXPECT_EQ(Load("config.yaml", console), expected);
    EXPECT_EQ(Mode("config.yaml"), 0600u);
    // Without a token the file keeps the seven keys only.
    ASSERT_TRUE(kFull.UpdateConfig("plain.yaml").has_value());
    EXPECT_EQ(Read("plain.yaml").find("api_token"), std::string::npos);
}

// A rewrite starts only from a clean read: a damaged file would otherwise be replaced by a
// partial record and lose the back-end credentials.
TEST_F(ConfigFile, AFileOpenToOthersIsMadeOwnerOnlyAtStart) {
    // 0400 comes last because Write opens the existing file for writing, which an owner other than
    // root could not do after that mode.
    for (const unsigned mode : {0644u, 0666u, 0604u, 0600u, 0400u}) {
        Write("config.yaml", kFullYaml);
        ::chmod("config.yaml", mode);
        std::string console;
        const Config c = Load("config.yaml", console);
        EXPECT_EQ(c, kFull) << std::oct << mode;
        // The mask 077 picks the bits for group and others: 0604 leaves 04 and becomes 0600, while
        // 0400 leaves 0 and stays as it is, without gaining write permission.
        EXPECT_EQ(Mode("config.yaml"), (mode & 077) != 0 ? 0600u : mode) << std::oct << mode;
        EXPECT_EQ(console.find("open to other users") != std::string::npos, (mode & 077) != 0) << console;
    }
}

TEST_F(ConfigFile, ATimeoutThatIsNoLimitIsReplaced) {
    struct Case {
        const char* line;
        std::int64_t used;
        bool reported;
    };
    // A missing, zero or negative timeout becomes 10 seconds, and a huge one is cut to 86400
    // seconds, which is one day; only the usable 30 passes without a message.
    for (const Case& c : {Case{"timeout: 30\n", 30, false}, Case{"", 10, true}, Case{"timeout: 0\n", 10, true},
                          Case{"timeout: -5\n", 10, true}, Case{"timeout: 99999999999999\n", 86400, true}}) {
        Write("config.yaml", std::string("gate: G1\n") + c.line);
        std::string console;
        const Config cfg = Load("config.yaml", console);
        // The replacement is seen through EffectiveTimeout(); the Timeout field itself keeps what
        // was read, as the gate-only test shows by comparing it with 0.
        EXPECT_EQ(cfg.EffectiveTimeout(), c.used) << c.line;
        EXPECT_EQ(console.find("is not a usable number of seconds") != std::string::npos, c.reported) << console;
    }
}

TEST_F(ConfigFile, RewriteLeavesAnUnreadableOrDamagedFileUntouched) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        const char* error;
    };
    // The table below keeps a pointer into this string, so it must outlive the loop and stay
    // unchanged.
    std::string badTimeout = kFullYaml;
    badTimeout.replace(badTimeout.find("timeout: 30"), 11, "timeout: abc");
    const Case cases[] = {{"missing", nullptr, "Reading file config.yaml error: "},
                          {"not yaml", "base_url: [unclosed\npassword: keep-me\n", "Parsing file config.yaml error: "},
                          {"wrong type", badTimeout.c_str(), "Parsing file config.yaml error: "},
                          {"a list", "- gate\n- G1\n", "Parsing file config.yaml error: "}};
    for (const Case& c : cases) {
        // Removing the file first keeps the text and mode of one case out of the next, and leaves
        // the first case with no file at all.
        fs::remove("config.yaml");
        if (c.content) Write("config.yaml", c.content);
        ::chmod("config.yaml", 0640);
        ::testing::internal::CaptureStdout();
        const auto result = virerud::config::RewriteConfig("config.yaml");
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().text.rfind(c.error, 0), 0u) << c.name << ": " << result.error().text;
        if (c.content) {
            EXPECT_EQ(Read("config.yaml"), c.content) << c.name;
            // A refused rewrite leaves the permissions alone as well: 0640 stays, although loading
            // at start would narrow it.
            EXPECT_EQ(Mode("config.yaml"), 0640u) << c.name;
        } else {
            // The rewrite must not create a file with empty values where there was none.
            EXPECT_FALSE(fs::exists("config.yaml")) << c.name;
        }
    }
}

// Each rewrite reads the file and then replaces it, so four tasks of 50 rounds would lose values
// if one of them ever read a half-written file.
TEST_F(ConfigFile, ConcurrentRewritesOfOneFileKeepEveryValue) {
    Write("config.yaml", std::string(kFullYaml) + "api_token: t\n");
    Config expected = kFull;
    expected.ApiToken = "t";
    ::testing::internal::CaptureStdout();
    std::atomic<int> failures = 0;
    {
        // The vector is destroyed at the end of the block and joins its threads, so the failure
        // count and the file are final when they are checked.
        std::vector<std::jthread> tasks;
        for (int t = 0; t < 4; ++t)
            tasks.emplace_back([&] {
                for (int i = 0; i < 50; ++i) failures += !virerud::config::RewriteConfig("config.yaml").has_value();
            });
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures.load(), 0);
    std::string console;
    EXPECT_EQ(Load("config.yaml", console), expected);
    // An empty console on the last load means that no key was damaged and the file is still closed
    // to other users.
    EXPECT_EQ(console, "");
}

}  // namespace
