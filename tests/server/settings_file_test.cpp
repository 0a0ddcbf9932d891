#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "platform/secret_store.hpp"
#include "server/settings/settings_file.hpp"
#include "settings_test_folder.hpp"
#include "support/process.hpp"

namespace tarvolin::settings {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using tarvolin::testing::SettingsFolder;
using tarvolin::testing::TempDir;
using tarvolin::testing::read_file;
using tarvolin::testing::write_file;

// Returns the nine permission bits, dropping the file type, so a directory with st_mode 040700
// gives 0700. A failed stat gives 0, which matches neither 0700 nor 0600, so a missing path fails
// the comparison.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(SettingsText, Form) {
    struct Case {
        const char* name;
        json value;
        std::string text;
    };
    // The JSON type here is ordered, so keys must come out in the order they are listed. A code
    // point beyond U+FFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose top ten
    // bits 0x3D give d83d and low ten bits 0x200 give de00. DEL is escaped as well, while the
    // slash stays plain.
    const std::vector<Case> cases = {
        {"empty object", json::object(), "{}"},
        {"flat", json{{"twitch_server", ""}, {"use_custom_rtmp", false}, {"n", -5}, {"x", nullptr}},
         "{\n  \"twitch_server\": \"\",\n  \"use_custom_rtmp\": false,\n  \"n\": -5,\n  \"x\": null\n}"},
        {"non-ASCII", json{{"s", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"}}, "{\n  \"s\": \"caf\\u00e9 \\u65e5\\u672c\"\n}"},
        {"beyond the basic plane", json{{"s", "\xf0\x9f\x98\x80!"}}, "{\n  \"s\": \"\\ud83d\\ude00!\"\n}"},
        {"escapes", json{{"q\"k", "a\"b\\c/\n\t\r\b\f\x01\x7f"}},
         "{\n  \"q\\\"k\": \"a\\\"b\\\\c/\\n\\t\\r\\b\\f\\u0001\\u007f\"\n}"},
        {"non-ASCII key", json{{"\xc3\xbc", 1}}, "{\n  \"\\u00fc\": 1\n}"},
        {"nested", json{{"overlay", {{"position", "top-right"}, {"size", "medium"}}}, {"list", {1, "two", {{"k", true}}}}},
         "{\n  \"overlay\": {\n    \"position\": \"top-right\",\n    \"size\": \"medium\"\n  },\n"
         "  \"list\": [\n    1,\n    \"two\",\n    {\n      \"k\": true\n    }\n  ]\n}"},
        {"empty nested", json{{"keys", json::object()}, {"arr", json::array()}, {"deep", {{"a", json::array({json::object()})}}}},
         "{\n  \"keys\": {},\n  \"arr\": [],\n  \"deep\": {\n    \"a\": [\n      {}\n    ]\n  }\n}"},
        {"numbers", json{{"f", 1.5}, {"g", 100.0}, {"big", 1e100}, {"u", 18446744073709551615ull}},
         "{\n  \"f\": 1.5,\n  \"g\": 100.0,\n  \"big\": 1e+100,\n  \"u\": 18446744073709551615\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exact text matters beside the read-back check below, since nlohmann compares numbers
        // by value: 100.0 written as 100 would still compare equal after parsing.
        EXPECT_EQ(to_text(c.value), c.text);
        EXPECT_EQ(json::parse(c.text), c.value);  // reads back unchanged
    }
}

TEST(SettingsText, InvalidUtf8IsRefused) {
    // The byte 0xff cannot occur in UTF-8. The json value accepts it without complaint, so the
    // error arises when the text is made.
    EXPECT_THROW(to_text(json{{"s", "\xff"}}), json::type_error);
}

TEST(SettingsPath, FolderIsCreatedOwnerOnly) {
    SettingsFolder settings;
    EXPECT_EQ(_get_settings_path(), settings.file());
    EXPECT_EQ(mode_of(settings.folder()), 0700u);
    // Widens the folder to 0744, so the next check can pass only if the second call sets the mode
    // again.
    fs::permissions(settings.folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    _get_settings_path();  // an existing folder is narrowed as well
    EXPECT_EQ(mode_of(settings.folder()), 0700u);
}

TEST(SettingsPath, EmptyAppDataMeansTheWorkingFolder) {
    SettingsFolder settings;
    const fs::path before = fs::current_path();
    // With APPDATA empty the result is a relative path, so the working folder decides where the
    // directory is made. Moving into the test's own folder puts it where settings.folder() expects
    // it. The working folder belongs to the whole process and is put back before the checks.
    fs::current_path(settings.appdata());
    ::setenv("APPDATA", "", 1);
    const fs::path path = _get_settings_path();
    fs::current_path(before);
    EXPECT_EQ(path, fs::path("Tarvolin") / "tarvolin_config.json");
    EXPECT_TRUE(fs::is_directory(settings.folder()));
}

TEST(SettingsRead, MissingFileGivesEmptyObjectSilently) {
    SettingsFolder settings;
    logging::LogCapture cap;
    EXPECT_EQ(_read_settings(), json::object());
    EXPECT_TRUE(cap.messages().empty());
}

TEST(SettingsRead, ParsedValueOfAnyType) {
    SettingsFolder settings;
    // Reading does not insist on an object: arrays, strings, numbers and null come back as parsed,
    // though read_merge_write refuses them. Key b stands before a so that sorted keys would show
    // up in the dump.
    for (std::string text : {"{\"b\": 1, \"a\": 2}", "[1, 2]", "\"text\"", "7", "null"}) {
        settings.write(text);
        logging::LogCapture cap;
        json value = _read_settings();
        EXPECT_EQ(value.dump(), json::parse(text).dump()) << text;  // key order kept
        EXPECT_TRUE(cap.messages().empty()) << text;
    }
}

// A foreign key holding a value nested 100,000 deep (200 KB).
const std::string kDeepFile = "{\"foreign\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}";

TEST(SettingsRead, UnparsableFileLogsAndGivesEmptyObject) {
    SettingsFolder settings;
    // An empty file counts as damaged and is logged, unlike a missing one. The other texts cover a
    // cut-off object, plain words, a trailing comma, invalid UTF-8 and extreme nesting.
    for (std::string text : {std::string(""), std::string("{"), std::string("not json"), std::string("{\"a\": 1,}"),
                             std::string("{\"a\": \"\xff\"}"), kDeepFile}) {
        settings.write(text);
        logging::LogCapture cap;
        EXPECT_EQ(_read_settings(), json::object()) << text;
        auto errors = cap.messages("server", "ERROR");
        // Has to stop the test on a mismatch, because errors[0] is read next.
        ASSERT_EQ(errors.size(), 1u) << text;
        EXPECT_TRUE(errors[0].starts_with("Failed to load server config: ")) << errors[0];
    }
}

TEST(SettingsRead, NestingUpToTheLimitIsRead) {
    SettingsFolder settings;
    // The outer object counts as a level: 63 arrays inside it make 64 and are accepted, while 64
    // arrays make 65 and are refused.
    settings.write("{\"a\": " + std::string(63, '[') + std::string(63, ']') + "}");
    EXPECT_TRUE(_read_settings().contains("a"));
    logging::LogCapture cap;
    settings.write("{\"a\": " + std::string(64, '[') + std::string(64, ']') + "}");
    EXPECT_EQ(_read_settings(), json::object());
    EXPECT_EQ(cap.messages("server", "ERROR"),
              std::vector<std::string>{"Failed to load server config: JSON nesting deeper than 64 levels"});
}

// What a hostile local process may put in the file's place is refused at
// once with the error logged, the defaults used, and the thing left as it is:
// an object of 100,000 members within the size limit (quadratic to build), a
// file beyond the size limit, a named pipe (would block the reader) and a link to /dev/zero (would
// be read until memory runs out).
TEST(SettingsRead, HostileFilesLogAndGiveEmptyObject) {
    SettingsFolder settings;
    std::string many = "{";
    for (int i = 0; i < 100'000; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    many += "}";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string error;
    };
    const Case cases[] = {
        {"100,000 members", [&] { settings.write(many); }, "JSON object with more than 128 members"},
        {"too large", [&] { settings.write(std::string(kMaxSettingsFileSize, ' ') + "{}"); },
         " is larger than 1048576 bytes"},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(settings.file().c_str(), 0600), 0); }, " is not a regular file"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", settings.file()); }, " is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(settings.folder());
        fs::remove(settings.file());
        c.make();
        // A reader blocked on the pipe is let go after a while, so a fault
        // fails the test instead of hanging it.
        std::atomic<bool> done{false};
        std::thread unblock([&] {
            for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done) return;
            const int fd = ::open(settings.file().c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        });
        logging::LogCapture cap;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(_read_settings(), json::object());
        EXPECT_ANY_THROW(read_object(settings.file()));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
        done = true;
        unblock.join();
        auto errors = cap.messages("server", "ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("Failed to load server config: ")) << errors[0];
        EXPECT_TRUE(errors[0].ends_with(c.error)) << errors[0];
    }
}

// Temporary files of saves that were killed pile up beside the settings
// file; loading removes those older than a minute, and only those.
TEST(SettingsRead, StaleTemporaryFilesAreRemoved) {
    SettingsFolder settings;
    settings.write("{}");
    const fs::path dir = settings.folder();
    const auto two_minutes_ago = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    const std::vector<std::string> stale = {"tarvolin_config.json.tmp-a1B2c3", "tarvolin_config.json.tmp-17-3"};
    // Each kept name misses one condition or more: the first has the right prefix but is fresh,
    // the second is old but belongs to another file, and the third is old with no temporary name
    // at all.
    const std::vector<std::string> kept = {"tarvolin_config.json.tmp-young", "other.json.tmp-a1B2c3", "notes.txt"};
    for (const auto& name : stale) write_file(dir / name, "{");
    for (const auto& name : kept) write_file(dir / name, "{");
    // Ages are set after writing, since writing a file resets its modification time to now.
    for (const auto& name : stale) fs::last_write_time(dir / name, two_minutes_ago);
    fs::last_write_time(dir / "other.json.tmp-a1B2c3", two_minutes_ago);
    fs::last_write_time(dir / "notes.txt", two_minutes_ago);
    logging::LogCapture cap;
    EXPECT_EQ(_read_settings(), json::object());
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(cap.contains("Removed 2 stale temporary settings file(s)"));
}

TEST(SettingsRead, StreamKeysComeBackOpened) {
    SettingsFolder settings;
    fs::create_directories(settings.folder());
    // The values are sealed with a store on the same folder that _read_settings works in; that is
    // what lets it open them again.
    platform::SecretStore store(settings.folder());
    const std::string sealed_one = store.protect("live_one_secret");
    const std::string sealed_two = store.protect("key-two");
    std::string broken = sealed_one;
    // Swaps four characters near the end for four others, so prefix and length still look right.
    // AES-GCM authenticates its data, so the altered value fails to open instead of yielding
    // garbage.
    broken.replace(broken.size() - 10, 4, "AAAA");
    json file = {
        {"twitch_server", "tarvolin-protected:aes256gcm:left-alone"},
        {"custom_stream_key", sealed_one},
        {"custom_stream_keys", {{"0", sealed_two}, {"1", "plain_key"}, {"2", broken}, {"3", 42}, {"4", ""}}},
    };
    settings.write(to_text(file));
    logging::LogCapture cap;
    json saved = _read_settings();
    EXPECT_EQ(saved["custom_stream_key"], "live_one_secret");
    // A plain key, a number and an empty string pass through unchanged. The damaged entry turns
    // into an empty string, so sealed text is never handed out as if it were a key.
    EXPECT_EQ(saved["custom_stream_keys"],
              (json{{"0", "key-two"}, {"1", "plain_key"}, {"2", ""}, {"3", 42}, {"4", ""}}));
    EXPECT_EQ(saved["twitch_server"], file["twitch_server"]);  // only key fields are opened
    auto warnings = cap.messages("server", "WARNING");
    // One warning for five entries: plain, numeric and empty values are not treated as failures.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("custom_stream_keys[\"2\"]"), std::string::npos) << warnings[0];
    for (const auto& record : cap.records()) {
        // The prefix "tarvolin-protected:aes256gcm:" is 29 characters long, so 16 characters from
        // offset 30 lie within the sealed body. No log record may quote that part, whatever its
        // level.
        EXPECT_EQ(record.line.find(broken.substr(30, 16)), std::string::npos) << record.line;
    }
}

TEST(SettingsRead, UnopenableSingleKeyIsEmpty) {
    SettingsFolder settings;
    settings.write("{\"custom_stream_key\": \"tarvolin-protected:aes256gcm:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}");
    logging::LogCapture cap;
    // The inner parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ(_read_settings(), (json{{"custom_stream_key", ""}}));
    EXPECT_EQ(cap.messages("server", "WARNING").size(), 1u);
}

TEST(SettingsWrite, FirstSaveCreatesOwnerOnlyFile) {
    SettingsFolder settings;
    const auto path = _get_settings_path();
    read_merge_write(path, [](json& config) {
        config["twitch_server"] = "";
        config["use_custom_rtmp"] = false;
    });
    EXPECT_EQ(read_file(path), "{\n  \"twitch_server\": \"\",\n  \"use_custom_rtmp\": false\n}");
    EXPECT_EQ(mode_of(path), 0600u);
    // A single entry in the folder means that the save left nothing beside the settings file.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings.folder()), fs::directory_iterator()), 1);
}

TEST(SettingsWrite, ForeignKeysKeepValuesAndPlaces) {
    SettingsFolder settings;
    settings.write("{\"startup_enabled\": true, \"twitch_server\": \"old\", \"mine\": {\"x\": [1, \"\\u00e9\"]},"
                   " \"overlay\": {\"position\": \"left\", \"extra\": 3}}");
    // Overwriting a key keeps its position, and a new key goes to the end of its own object: size
    // lands after extra, and twitter_prompt_seen comes last. The one-line input is laid out afresh
    // on saving.
    read_merge_write(_get_settings_path(), [](json& config) {
        config["twitch_server"] = "new";
        config["overlay"]["size"] = "large";
        config["twitter_prompt_seen"] = true;
    });
    EXPECT_EQ(read_file(settings.file()),
              "{\n"
              "  \"startup_enabled\": true,\n"
              "  \"twitch_server\": \"new\",\n"
              "  \"mine\": {\n"
              "    \"x\": [\n"
              "      1,\n"
              "      \"\\u00e9\"\n"
              "    ]\n"
              "  },\n"
              "  \"overlay\": {\n"
              "    \"position\": \"left\",\n"
              "    \"extra\": 3,\n"
              "    \"size\": \"large\"\n"
              "  },\n"
              "  \"twitter_prompt_seen\": true\n"
              "}");
}

TEST(SettingsWrite, UnusableOldFileIsNeverOverwritten) {
    SettingsFolder settings;
    // The last few texts before the deep one are valid JSON but not objects. Null needs refusing
    // explicitly, since nlohmann silently turns null into an object on the first config["key"] and
    // the save would then go through.
    for (std::string text : {std::string(""), std::string("{"), std::string("garbage"), std::string("[1, 2]"),
                             std::string("\"text\""), std::string("0"), std::string("null"), kDeepFile}) {
        settings.write(text);
        bool merged = false;
        EXPECT_ANY_THROW(read_merge_write(_get_settings_path(), [&](json&) { merged = true; })) << text;
        EXPECT_FALSE(merged) << text;
        EXPECT_EQ(read_file(settings.file()), text);
    }
}

TEST(SettingsWrite, FailedMergeLeavesFileUntouched) {
    SettingsFolder settings;
    settings.write("{\"a\": 1}");
    // The assignment itself succeeds; the invalid byte is rejected when the merged config is
    // turned into text. The old file must therefore still be intact at that point, after the
    // callback has run.
    EXPECT_THROW(read_merge_write(_get_settings_path(), [](json& config) { config["a"] = "\xff"; }), json::type_error);
    EXPECT_EQ(read_file(settings.file()), "{\"a\": 1}");
}

TEST(SettingsWrite, ConcurrentWritersLoseNoKey) {
    SettingsFolder settings;
    const auto path = _get_settings_path();
    constexpr int kRounds = 200;
    auto writer = [&](const char* key) {
        // Reading, merging and saving have to act as one step. Otherwise one writer could read
        // startup_enabled as 199, the other save 200, and the first then put 199 back along with
        // its own key.
        for (int i = 1; i <= kRounds; ++i) read_merge_write(path, [&](json& config) { config[key] = i; });
    };
    std::thread server(writer, "server_key");
    std::thread desktop(writer, "startup_enabled");
    server.join();
    desktop.join();
    json config = json::parse(read_file(path));
    EXPECT_EQ(config["server_key"], kRounds);
    EXPECT_EQ(config["startup_enabled"], kRounds);
}

// A save that cannot finish (here: the file size limit, as on a full disk)
// leaves the old file as it was and no temporary file behind.
TEST(SettingsWrite, FullDiskKeepsOldFile) {
    SettingsFolder settings;
    const std::string old_text = "{\n  \"startup_enabled\": true\n}";
    settings.write(old_text);
    const auto path = _get_settings_path();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child alone takes on the limit and the ignored signal. By default SIGXFSZ would kill it
    // at the limit; when ignored, the write fails with an error that the save can report.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The 64 KiB value far exceeds the 1024-byte limit. The child leaves through _exit, which
        // skips destructors and exit handlers, so it cannot tear down the fixture the parent still
        // uses. Status 0 means the error was thrown, 1 that the save claimed success.
        try {
            read_merge_write(path, [](json& config) { config["big"] = std::string(64 * 1024, 'x'); });
        } catch (const std::system_error&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit, so a child ended by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported";
    EXPECT_EQ(read_file(path), old_text);
    EXPECT_EQ(std::distance(fs::directory_iterator(settings.folder()), fs::directory_iterator()), 1);
}

// A writer killed at any moment leaves either the old or the new file, whole.
TEST(SettingsWrite, KilledWriterLeavesOldOrNewFile) {
    SettingsFolder settings;
    const auto path = _get_settings_path();
    // Large values stretch out each save, giving the kill a better chance of landing in the middle
    // of one.
    const std::string value_a(256 * 1024, 'a');
    const std::string value_b(256 * 1024, 'b');
    // Both expected texts come from to_text with v in second place, where it stays when a merge
    // overwrites it, so whole files can be compared byte for byte.
    const std::string text_a = to_text(json{{"startup_enabled", true}, {"v", value_a}});
    const std::string text_b = to_text(json{{"startup_enabled", true}, {"v", value_b}});
    write_file(path, text_a);
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Runs until killed and so never returns into the test framework. It alternates b, a,
            // b and so on, so successive saves change the content.
            for (int i = 0;; ++i) {
                read_merge_write(path, [&](json& config) { config["v"] = i % 2 ? value_a : value_b; });
            }
        }
        // Waits between 2 and just under 22 milliseconds. The fixed seed repeats the same waits on
        // every run, though the moment hit within a save still varies.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been reaped by now, so nothing is writing during the read. Folder entries
        // are not counted, as a killed save may leave a temporary file for a later load to clear.
        const std::string text = read_file(path);
        ASSERT_TRUE(text == text_a || text == text_b) << "round " << round << ": " << text.size() << " bytes";
    }
}

TEST(SettingsTruth, Table) {
    struct Case {
        json value;
        bool truth;
    };
    // Numbers are false when zero, whether signed, unsigned, floating or negative zero. Strings
    // and containers go by emptiness alone, not content: "false", "0", a single space, [0] and an
    // object holding null are all true.
    const std::vector<Case> cases = {
        {false, false}, {nullptr, false}, {0, false}, {0.0, false}, {-0.0, false}, {0u, false},
        {"", false}, {json::array(), false}, {json::object(), false},
        {true, true}, {1, true}, {-1, true}, {0.5, true}, {"false", true}, {"0", true}, {" ", true},
        {json::array({0}), true}, {json{{"a", nullptr}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(counts_as_true(c.value), c.truth) << c.value.dump();
}

}  // namespace
}  // namespace tarvolin::settings
