#include <chrono>
#include <future>
#include <regex>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "common/log_capture.hpp"
#include "platform/secret_store.hpp"
#include "server/http/http_app.hpp"
#include "server/api/settings_api.hpp"
#include "server/settings/settings_file.hpp"
#include "server/controller/stream_controller.hpp"
#include "http_test_server.hpp"
#include "settings_test_folder.hpp"
#include "support/http_client.hpp"

namespace tarvolin::api {

struct ControllerTestAccess {
    static controller::BlockingWorker& worker(controller::StreamController& c) { return c.worker(); }
};

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::LoopThread;
using testing::ServedApp;
using testing::SettingsFolder;

// A controller whose settings routes are served on a free loopback port,
// with its settings file in a temporary folder.
class SettingsServer {
public:
    explicit SettingsServer(std::optional<std::string> file_text = std::nullopt,
                            controller::ControllerConfig config = {}) {
        if (file_text) folder.write(*file_text);
        config.web_port = 0;
        config.ingest_port = 0;
        controller = std::make_unique<controller::StreamController>(loop.io, config);
        SettingsApi(*controller).add_routes(app);
        served.emplace(app, loop);
    }
    ~SettingsServer() { served.reset(); }

    testing::HttpReply get(const std::string& path) { return testing::http_get(served->port(), path); }
    testing::HttpReply post(const std::string& path, const std::string& body) {
        return testing::http_post(served->port(), path, body, {{"Content-Type", "application/json"}});
    }
    bool file_exists() const { return fs::exists(folder.file()); }

    // The settings file with every protected value shown as <sealed:KEY>,
    // KEY being what it opens to; all other bytes as they are.
    std::string readable_file() const {
        // Works on one copy of the file, which must stay unchanged while the regex iterators and
        // `last` point into it. The store is opened on the same folder as the controller's
        // settings, so it can open what the controller sealed.
        const std::string text = folder.read();
        const platform::SecretStore store(folder.folder());
        // The whole match takes in the quotes, the group only the protected text. A key stored as
        // an empty string does not match and stays "" in the result.
        static const std::regex sealed("\"(tarvolin-protected:[^\"]*)\"");
        std::string out;
        auto last = text.cbegin();
        for (std::sregex_iterator it(text.begin(), text.end(), sealed), end; it != end; ++it) {
            // Copies what lies between the previous match and this one, so spacing, member order
            // and escapes reach the comparison untouched.
            out.append(last, (*it)[0].first);
            // The quotes are put back around the placeholder, which keeps the result valid JSON
            // that run_case can parse. A value sealed from stored_key_9876 comes out as
            // "<sealed:stored_key_9876>".
            out += "\"<sealed:" + store.unprotect((*it)[1].str()) + ">\"";
            last = (*it)[0].second;
        }
        // Adds the tail after the last match. In a file without sealed values `last` is still at
        // the start, so this copies the whole text.
        out.append(last, text.cend());
        return out;
    }

    SettingsFolder folder;
    LoopThread loop;
    std::unique_ptr<controller::StreamController> controller;
    http::HttpApp app;
    std::optional<ServedApp> served;
};

// One request and the exact reply it must get: run_case compares the body as text, so spacing and
// member order count. The body is sent for POST only.
struct Step {
    std::string method;  // "GET" or "POST"
    std::string path;
    std::string body;
    int status;
    std::string reply;
};

// One server's life: how it starts, what it is asked, and what it must have logged and stored by
// the end. With neither file_after nor file_json given, a starting file must be unchanged byte for
// byte, and where there was none, none may appear.
struct ApiCase {
    const char* name;
    std::optional<std::string> file;          // settings file before the start
    std::optional<std::string> platform_key;  // controller configuration's stream_key
    std::vector<Step> steps;
    std::vector<std::string> logs;           // INFO lines of the `server` logger, in order
    std::optional<std::string> file_after;   // readable_file() afterwards; nullopt: no file written
    std::optional<json> file_json = {};      // or the same, compared as parsed JSON in key order
};

// What a first save writes when each setting has its default value. It is compared as text, so the
// two-space indent and the member order are part of the expectation.
const std::string kDefaultsFile = R"({
  "twitch_server": "",
  "use_custom_rtmp": false,
  "custom_rtmp_server": "",
  "custom_stream_key": "",
  "custom_stream_keys": {},
  "overlay": {
    "position": "top-right",
    "size": "medium"
  },
  "twitter_prompt_seen": false
})";

// A file as a user might have edited it: keys in clear, two members the settings routes do not use
// (startup_enabled, my_note), an escaped letter, and no twitch_server, overlay or
// twitter_prompt_seen. A save has to seal the keys, keep the extra members and the escape, and
// append what is absent.
const std::string kSavedCustom = R"({
  "startup_enabled": true,
  "use_custom_rtmp": true,
  "my_note": "caf\u00e9",
  "custom_rtmp_server": "rtmp://relay.example/live",
  "custom_stream_key": "stored_key_9876",
  "custom_stream_keys": {"0": "first_key_1111", "1": "second_key_2222"}
})";

// The first save's file (or the saved custom file after a save) as JSON, with
// some members changed.
template <typename... Changes>
json changed(json base, Changes... changes) {
    const std::vector<json> list = {json(changes)...};
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) base[list[i].template get<std::string>()] = list[i + 1];
    return base;
}
template <typename... Changes>
json defaults_with(Changes... changes) {
    return changed(json::parse(kDefaultsFile), changes...);
}
// A file saved over `before`: its members where they were, then each default
// it lacked.
json saved_over(json before) {
    const json defaults = json::parse(kDefaultsFile);
    for (const auto& [key, value] : defaults.items()) {
        if (!before.contains(key)) before[key] = value;
    }
    return before;
}
template <typename... Changes>
json custom_saved_with(Changes... changes) {
    json saved = json::parse(kSavedCustom);
    saved["custom_stream_key"] = "<sealed:stored_key_9876>";
    saved["custom_stream_keys"] = {{"0", "<sealed:first_key_1111>"}, {"1", "<sealed:second_key_2222>"}};
    return changed(saved_over(saved), changes...);
}

void run_case(const ApiCase& c) {
    SCOPED_TRACE(c.name);
    controller::ControllerConfig config;
    config.stream_key = c.platform_key;
    SettingsServer server(c.file, config);
    logging::LogCapture cap;
    for (const auto& step : c.steps) {
        SCOPED_TRACE(step.method + " " + step.path + " " + step.body);
        auto reply = step.method == "GET" ? server.get(step.path) : server.post(step.path, step.body);
        EXPECT_EQ(reply.status, step.status);
        EXPECT_EQ(reply.body, step.reply);
        EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json; charset=utf-8");
    }
    std::vector<std::string> infos;
    for (const auto& m : cap.messages("server", "INFO")) {
        if (!m.starts_with("Server config saved to ")) infos.push_back(m);
    }
    EXPECT_EQ(infos, c.logs);
    if (c.file_after) {
        EXPECT_EQ(server.readable_file(), *c.file_after);
    } else if (c.file_json) {
        EXPECT_EQ(json::parse(server.readable_file()).dump(), c.file_json->dump());
    } else if (c.file) {
        EXPECT_EQ(server.folder.read(), *c.file);
    } else {
        EXPECT_FALSE(server.file_exists());
    }
}

TEST(SettingsApiIngest, RepliesLogsAndFirstSave) {
    const std::vector<ApiCase> cases = {
        {"get without file", {}, {}, {{"GET", "/api/twitch_server", "", 200, R"({"server":""})"}}, {}, {}},
        {"get stored", R"({"twitch_server": "ingest.example:1935"})", {},
         {{"GET", "/api/twitch_server", "", 200, R"({"server":"ingest.example:1935"})"}}, {},
         {}},
        {"empty body object: automatic", {}, {},
         {{"POST", "/api/twitch_server", "{}", 200,
           R"({"success":true,"server":"","effective_server":"rtmp://live.twitch.tv/app"})"}},
         {"Twitch server set to Auto (using live.twitch.tv)"}, kDefaultsFile},
        {"null and other false values are automatic and kept as given", {}, {},
         {{"POST", "/api/twitch_server", R"({"server":null})", 200,
           R"({"success":true,"server":null,"effective_server":"rtmp://live.twitch.tv/app"})"},
          {"GET", "/api/twitch_server", "", 200, R"({"server":null})"},
          {"POST", "/api/twitch_server", R"({"server":[]})", 200,
           R"({"success":true,"server":[],"effective_server":"rtmp://live.twitch.tv/app"})"},
          {"POST", "/api/twitch_server", R"({"server":0})", 200,
           R"({"success":true,"server":0,"effective_server":"rtmp://live.twitch.tv/app"})"},
          {"GET", "/api/forward_target", "", 200,
           R"({"use_custom_rtmp":false,"twitch_server":0,"custom_server":"","custom_stream_key_masked":"",)"
           R"("has_custom_stream_key":false})"}},
         {"Twitch server set to Auto (using live.twitch.tv)", "Twitch server set to Auto (using live.twitch.tv)",
          "Twitch server set to Auto (using live.twitch.tv)"},
         {}, defaults_with("twitch_server", 0)},
        {"bare host, full URL, white space", {}, {},
         {{"POST", "/api/twitch_server", R"({"server":"fra.example"})", 200,
           R"({"success":true,"server":"fra.example","effective_server":"rtmp://fra.example/app"})"},
          {"POST", "/api/twitch_server", R"({"server":"rtmp://a.example/app"})", 200,
           R"({"success":true,"server":"rtmp://a.example/app","effective_server":"rtmp://a.example/app"})"},
          {"POST", "/api/twitch_server", R"({"server":"  "})", 200,
           R"({"success":true,"server":"  ","effective_server":"rtmp://  /app"})"},
          {"GET", "/api/twitch_server", "", 200, R"({"server":"  "})"}},
         {"Twitch server set to: fra.example", "Twitch server set to: rtmp://a.example/app",
          "Twitch server set to:   "},
{}, defaults_with("twitch_server", "  ")},
        {"true values that are not text are refused", R"({"twitch_server": "keep.example"})", {},
         {{"POST", "/api/twitch_server", R"({"server":5})", 500, R"({"success":false,"error":"server must be text"})"},
          {"POST", "/api/twitch_server", R"({"server":true})", 500, R"({"success":false,"error":"server must be text"})"},
          {"POST", "/api/twitch_server", R"({"server":{"a":1}})", 500,
           R"({"success":false,"error":"server must be text"})"},
          {"GET", "/api/twitch_server", "", 200, R"({"server":"keep.example"})"}},
         {}, {}},
    };
    for (const auto& c : cases) run_case(c);
}

// A key of up to four characters is masked as "****", a longer one as "***" and its last four:
// abcd gives "****", abcde gives "***bcde". No key also gives "****", so has_key is what tells the
// two apart.
TEST(SettingsApiKey, MaskedFormsAndMemoryOnlyKey) {
    // The non-ASCII key has six characters in 18 bytes, and the mask keeps the last four
    // characters, 12 bytes; counting bytes would cut into a letter. Three spaces are a key here,
    // while {} and null clear it. The cases with POSTs expect no file, because this key lives in
    // memory only.
    const std::vector<ApiCase> cases = {
        {"no key", {}, {}, {{"GET", "/api/stream_key", "", 200, R"({"stream_key_masked":"****","has_key":false})"}}, {}, {}},
        {"four characters", {}, "abcd",
         {{"GET", "/api/stream_key", "", 200, R"({"stream_key_masked":"****","has_key":true})"}}, {}, {}},
        {"five characters", {}, "abcde",
         {{"GET", "/api/stream_key", "", 200, R"({"stream_key_masked":"***bcde","has_key":true})"}}, {}, {}},
        {"characters, not bytes", {}, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x82\xad\xe3\x83\xbc",
         {{"GET", "/api/stream_key", "", 200,
           "{\"stream_key_masked\":\"***\xe8\xaa\x9e\xe3\x81\xae\xe3\x82\xad\xe3\x83\xbc\",\"has_key\":true}"}},
         {}, {}},
        {"set, read masked, never saved", {}, {},
         {{"POST", "/api/stream_key", R"({"stream_key":"live_123456_secret"})", 200, R"({"success":true,"has_key":true})"},
          {"GET", "/api/stream_key", "", 200, R"({"stream_key_masked":"***cret","has_key":true})"},
          {"POST", "/api/stream_key", R"({"stream_key":"   "})", 200, R"({"success":true,"has_key":true})"},
          {"GET", "/api/stream_key", "", 200, R"({"stream_key_masked":"****","has_key":true})"},
          {"POST", "/api/stream_key", "{}", 200, R"({"success":true,"has_key":false})"},
          {"POST", "/api/stream_key", R"({"stream_key":null})", 200, R"({"success":true,"has_key":false})"},
          {"GET", "/api/stream_key", "", 200, R"({"stream_key_masked":"****","has_key":false})"}},
         {"Stream key set", "Stream key set", "Stream key cleared", "Stream key cleared"}, {}},
        {"key that is not text", {}, "old_key_1234",
         {{"POST", "/api/stream_key", R"({"stream_key":12345})", 500,
           R"({"success":false,"error":"stream_key must be text"})"},
          {"GET", "/api/stream_key", "", 200, R"({"stream_key_masked":"***1234","has_key":true})"}},
         {}, {}},
    };
    for (const auto& c : cases) run_case(c);
}

TEST(SettingsApiForwardTarget, RepliesRefusalsAndFirstSave) {
    const std::vector<ApiCase> cases = {
        {"get without file", {}, {},
         {{"GET", "/api/forward_target", "", 200,
           R"({"use_custom_rtmp":false,"twitch_server":"","custom_server":"","custom_stream_key_masked":"","has_custom_stream_key":false})"}},
         {}, {}},
        {"get stored", kSavedCustom, {},
         {{"GET", "/api/forward_target", "", 200,
           R"({"use_custom_rtmp":true,"twitch_server":"","custom_server":"rtmp://relay.example/live","custom_stream_key_masked":"***9876","has_custom_stream_key":true})"}},
         {}, {}},
        {"custom mode on", {}, {},
         {{"POST", "/api/forward_target",
           R"({"use_custom_rtmp":true,"custom_server":" rtmp://relay.example/live ","custom_stream_key":"  my_custom_key_42 "})",
           200, R"({"success":true,"use_custom_rtmp":true,"forward_server":"rtmp://relay.example/live","has_stream_key":true})"},
          {"GET", "/api/forward_target", "", 200,
           R"({"use_custom_rtmp":true,"twitch_server":"","custom_server":"rtmp://relay.example/live","custom_stream_key_masked":"***y_42","has_custom_stream_key":true})"}},
         {}, {},
         defaults_with("use_custom_rtmp", true, "custom_rtmp_server", "rtmp://relay.example/live", "custom_stream_key",
                       "<sealed:my_custom_key_42>")},
        {"the reply shows a secret-bearing server redacted", {}, {},
         {{"POST", "/api/forward_target",
           R"({"use_custom_rtmp":true,"custom_server":"rtmp://me:pw@relay.example/live/path_key_1234?token=t0k","custom_stream_key":"my_custom_key_42"})",
           200, R"({"success":true,"use_custom_rtmp":true,"forward_server":"rtmp://relay.example/live/***1234","has_stream_key":true})"}},
         {}, {},
         defaults_with("use_custom_rtmp", true, "custom_rtmp_server",
                       "rtmp://me:pw@relay.example/live/path_key_1234?token=t0k", "custom_stream_key",
                       "<sealed:my_custom_key_42>")},
        {"server of white space only", {}, {},
         {{"POST", "/api/forward_target", R"({"use_custom_rtmp":true,"custom_server":"   ","custom_stream_key":"k"})", 400,
           R"({"success":false,"error":"custom_server is required when custom RTMP is enabled"})"}},
         {}, {}},
        {"no key given and none stored", {}, {},
         {{"POST", "/api/forward_target", R"({"use_custom_rtmp":true,"custom_server":"relay.example"})", 400,
           R"({"success":false,"error":"custom_stream_key is required when custom RTMP is enabled"})"},
          {"GET", "/api/forward_target", "", 200,
           R"({"use_custom_rtmp":false,"twitch_server":"","custom_server":"","custom_stream_key_masked":"","has_custom_stream_key":false})"}},
         {}, {}},
        {"the text false counts as true", {}, {},
         {{"POST", "/api/forward_target", R"({"use_custom_rtmp":"false","custom_server":"relay.example"})", 400,
           R"({"success":false,"error":"custom_stream_key is required when custom RTMP is enabled"})"}},
         {}, {}},
        {"stored key is enough", kSavedCustom, {},
         {{"POST", "/api/forward_target", R"({"use_custom_rtmp":1,"custom_server":"other.example:1936/app"})", 200,
           R"({"success":true,"use_custom_rtmp":true,"forward_server":"rtmp://other.example:1936/app","has_stream_key":true})"}},
         {}, {}, custom_saved_with("custom_rtmp_server", "other.example:1936/app")},
        {"custom mode off clears the server, keeps the key", kSavedCustom, "platform_key_77",
         {{"POST", "/api/forward_target", R"({"use_custom_rtmp":false})", 200,
           R"({"success":true,"use_custom_rtmp":false,"forward_server":"rtmp://live.twitch.tv/app","has_stream_key":true})"},
          {"GET", "/api/forward_target", "", 200,
           R"({"use_custom_rtmp":false,"twitch_server":"","custom_server":"","custom_stream_key_masked":"***9876","has_custom_stream_key":true})"}},
         {}, {}, custom_saved_with("use_custom_rtmp", false, "custom_rtmp_server", "")},
        {"off without platform key", {}, {},
         {{"POST", "/api/forward_target", "{}", 200,
           R"({"success":true,"use_custom_rtmp":false,"forward_server":"rtmp://live.twitch.tv/app","has_stream_key":false})"}},
         {}, kDefaultsFile},
        {"values that are not text", {}, {},
         {{"POST", "/api/forward_target", R"({"use_custom_rtmp":true,"custom_server":5,"custom_stream_key":"k"})", 500,
           R"({"success":false,"error":"custom_server must be text"})"},
          {"POST", "/api/forward_target", R"({"use_custom_rtmp":false,"custom_stream_key":["k"]})", 500,
           R"({"success":false,"error":"custom_stream_key must be text"})"}},
         {}, {}},
    };
    for (const auto& c : cases) run_case(c);
}

TEST(SettingsApiStreamKeys, RepliesRefusalsAndFirstSave) {
    const std::vector<ApiCase> cases = {
        {"get without file", {}, {},
         {{"GET", "/api/stream_keys", "", 200, R"({"stream_keys":{},"use_custom_rtmp":false})"}}, {}, {}},
        {"get stored, masked", kSavedCustom, {},
         {{"GET", "/api/stream_keys", "", 200,
           R"({"stream_keys":{"0":"***1111","1":"***2222"},"use_custom_rtmp":true})"}},
         {}, {}},
        {"replace the table", kSavedCustom, {},
         {{"POST", "/api/stream_keys",
           R"({"stream_keys":{"2":" key_two_2 ","0":"","1":"   ","3":12345,"4":null,"5":false}})", 200,
           R"({"success":true,"stream_keys_count":3})"},
          {"GET", "/api/stream_keys", "", 200,
           R"({"stream_keys":{"2":"***wo_2","1":"****","3":"***2345"},"use_custom_rtmp":true})"}},
         {"Stream keys updated: ['2', '1', '3']"}, {},
         custom_saved_with("custom_stream_keys",
                           json{{"2", "<sealed:key_two_2>"}, {"1", ""}, {"3", "<sealed:12345>"}})},
        {"empty object and absent member empty the table", kSavedCustom, {},
         {{"POST", "/api/stream_keys", R"({"stream_keys":{}})", 200, R"({"success":true,"stream_keys_count":0})"},
          {"POST", "/api/stream_keys", "{}", 200, R"({"success":true,"stream_keys_count":0})"},
          {"GET", "/api/stream_keys", "", 200, R"({"stream_keys":{},"use_custom_rtmp":true})"}},
         {"Stream keys updated: []", "Stream keys updated: []"}, {},
         custom_saved_with("custom_stream_keys", json::object())},
        {"not a dictionary", {}, {},
         {{"POST", "/api/stream_keys", R"({"stream_keys":["a"]})", 400,
           R"({"success":false,"error":"stream_keys must be a dictionary"})"},
          {"POST", "/api/stream_keys", R"({"stream_keys":null})", 400,
           R"({"success":false,"error":"stream_keys must be a dictionary"})"}},
         {}, {}},
    };
    for (const auto& c : cases) run_case(c);
}

TEST(SettingsApiOverlay, RepliesAndFirstSave) {
    const std::vector<ApiCase> cases = {
        {"defaults", {}, {},
         {{"GET", "/api/overlay_settings", "", 200, R"({"position":"top-right","size":"medium"})"}}, {}, {}},
        {"only the position", {}, {},
         {{"POST", "/api/overlay_settings", R"({"position":"bottom-left","other":1})", 200,
           R"({"success":true,"settings":{"position":"bottom-left","size":"medium"}})"}},
         {R"(Overlay settings saved: {"position":"bottom-left","size":"medium"})"}, {},
         defaults_with("overlay", json{{"position", "bottom-left"}, {"size", "medium"}})},
        {"extra members of the file kept", R"({"overlay": {"size": "small", "opacity": 0.5}})", {},
         {{"POST", "/api/overlay_settings", R"({"position":"top-left","size":"large"})", 200,
           R"({"success":true,"settings":{"size":"large","opacity":0.5,"position":"top-left"}})"},
          {"GET", "/api/overlay_settings", "", 200, R"({"size":"large","opacity":0.5,"position":"top-left"})"}},
         {R"(Overlay settings saved: {"size":"large","opacity":0.5,"position":"top-left"})"}, {},
         saved_over(json{{"overlay", json{{"size", "large"}, {"opacity", 0.5}, {"position", "top-left"}}}})},
        {"only the overlay's own texts", {}, {},
         {{"POST", "/api/overlay_settings", R"({"position":7})", 400,
           R"({"success":false,"error":"position must be one of: top-left, top-right, bottom-left, bottom-right"})"},
          {"POST", "/api/overlay_settings", R"({"position":"bottom-right","size":{"w":"x"}})", 400,
           R"({"success":false,"error":"size must be one of: small, medium, large"})"},
          {"POST", "/api/overlay_settings", R"({"size":null})", 400,
           R"({"success":false,"error":"size must be one of: small, medium, large"})"},
          {"POST", "/api/overlay_settings", R"({"position":"Top-Left"})", 400,
           R"({"success":false,"error":"position must be one of: top-left, top-right, bottom-left, bottom-right"})"},
          {"GET", "/api/overlay_settings", "", 200, R"({"position":"top-right","size":"medium"})"}},
         {}, {}},
        {"empty object still saves", {}, {},
         {{"POST", "/api/overlay_settings", "{}", 200,
           R"({"success":true,"settings":{"position":"top-right","size":"medium"}})"}},
         {R"(Overlay settings saved: {"position":"top-right","size":"medium"})"}, kDefaultsFile},
    };
    for (const auto& c : cases) run_case(c);
}

TEST(SettingsApiOnboarding, RepliesAndFirstSave) {
    auto seen = [](bool v) {
        return std::string(R"({"success":true,"twitter_prompt_seen":)") + (v ? "true" : "false") + "}";
    };
    const std::vector<ApiCase> cases = {
        {"no file", {}, {}, {{"GET", "/api/onboarding", "", 200, R"({"twitter_prompt_seen":false})"}}, {}, {}},
        {"stored truth", R"({"twitter_prompt_seen": "yes"})", {},
         {{"GET", "/api/onboarding", "", 200, R"({"twitter_prompt_seen":true})"}}, {}, {}},
        {"empty body object", {}, {},
         {{"POST", "/api/onboarding", "{}", 200, seen(true)},
          {"GET", "/api/onboarding", "", 200, R"({"twitter_prompt_seen":true})"}},
         {}, {}, defaults_with("twitter_prompt_seen", true)},
        {"rules", {}, {},
         {{"POST", "/api/onboarding", R"({"never_ask_again":false})", 200, seen(false)},
          {"POST", "/api/onboarding", R"({"never_ask_again":"no"})", 200, seen(true)},
          {"POST", "/api/onboarding", R"({"twitter_prompt_seen":null,"never_ask_again":true})", 200, seen(false)},
          {"POST", "/api/onboarding", R"({"twitter_prompt_seen":"false"})", 200, seen(true)},
          {"POST", "/api/onboarding", R"({"twitter_prompt_seen":0})", 200, seen(false)}},
         {}, kDefaultsFile},
    };
    for (const auto& c : cases) run_case(c);
}

TEST(SettingsApi, RoutesInTableOrder) {
    SettingsFolder folder;
    LoopThread loop;
    controller::ControllerConfig config;
    controller::StreamController controller(loop.io, config);
    http::HttpApp app;
    SettingsApi(controller).add_routes(app);
    std::vector<std::string> routes;
    for (const auto& route : app.routes()) routes.push_back(route.method + " " + route.path);
    std::vector<std::string> expected;
    for (const char* path : {"/api/twitch_server", "/api/stream_key", "/api/forward_target", "/api/stream_keys",
                             "/api/overlay_settings", "/api/onboarding"}) {
        expected.push_back(std::string("GET ") + path);
        expected.push_back(std::string("HEAD ") + path);
        expected.push_back(std::string("POST ") + path);
    }
    EXPECT_EQ(routes, expected);
}

// Every POST route answers a body that is not a JSON object with 500 and
// changes nothing.
TEST(SettingsApi, BadBodiesAreFailuresThatChangeNothing) {
    const std::vector<std::string> paths = {"/api/twitch_server", "/api/stream_key", "/api/forward_target",
                                            "/api/stream_keys", "/api/overlay_settings", "/api/onboarding"};
    // The first three do not parse at all; the other five are valid JSON but no object. The server
    // is shared by all 48 requests, so a change made by any one of them would still show at the
    // end.
    const std::vector<std::string> bodies = {"", "not json", "{\"a\":", "[1]", "5", "null", "true", "\"text\""};
    SettingsServer server;
    for (const auto& path : paths) {
        for (const auto& body : bodies) {
            auto reply = server.post(path, body);
            EXPECT_EQ(reply.status, 500) << path << " " << body;
            auto parsed = json::parse(reply.body);
            EXPECT_EQ(parsed["success"], false);
            // The wording depends on how the body fails, so only its presence is checked.
            EXPECT_FALSE(parsed["error"].get<std::string>().empty());
        }
    }
    EXPECT_FALSE(server.file_exists());
    // Onboarding is the telling one to ask: an empty object would have set it to true, so a bad
    // body treated as {} would show here.
    EXPECT_EQ(server.get("/api/onboarding").body, R"({"twitter_prompt_seen":false})");
}

// JSON beyond the parser's limits is refused before it is built: a body
// nested 100,000 deep (200 KB), an object of one member too many, and one of
// 95,000 members (1 MB, which an ordered object would take seconds to build).
// Every POST route answers 400 saying so (set_delay "Invalid JSON"), nothing
// is saved, and the server goes on answering.
TEST(SettingsApi, BodiesBeyondTheJsonLimitsAreRefusedWith400) {
    SettingsServer server;
    auto members = [](std::size_t count) {
        std::string text = "{";
        for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
        return text + "}";
    };
    struct Case {
        const char* name;
        std::string body;
        const char* error;
    };
    const Case cases[] = {
        {"deep", "{\"position\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         "JSON nesting deeper than 64 levels"},
        {"one member too many", members(json_text::kMaxMembers + 1), "JSON object with more than 128 members"},
        {"a nested object too large", "{\"stream_keys\":" + members(json_text::kMaxMembers + 1) + "}",
         "JSON object with more than 128 members"},
        {"95,000 members", members(95'000), "JSON object with more than 128 members"},
    };
    for (const auto& c : cases) {
        for (const char* path : {"/api/twitch_server", "/api/stream_key", "/api/forward_target", "/api/stream_keys",
                                 "/api/overlay_settings", "/api/onboarding"}) {
            SCOPED_TRACE(std::string(c.name) + " " + path);
            const auto began = std::chrono::steady_clock::now();
            auto reply = server.post(path, c.body);
            // Refused before the object is built: well under the 21 s that
            // building 95,000 members took (the bound leaves room for wine and
            // sanitizer builds).
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, json({{"success", false}, {"error", c.error}}).dump());
        }
    }
    // At the limits it is still JSON: refused for what it holds, not for its shape.
    const std::string at_limit = "{\"size\":" + std::string(63, '[') + std::string(63, ']') + "}";
    EXPECT_EQ(server.post("/api/overlay_settings", at_limit).body,
              R"({"success":false,"error":"size must be one of: small, medium, large"})");
    auto full = server.post("/api/stream_keys", "{\"stream_keys\":" + members(json_text::kMaxMembers) + "}");
    EXPECT_EQ(full.body, R"({"success":true,"stream_keys_count":0})");
    EXPECT_EQ(server.get("/api/overlay_settings").body, R"({"position":"top-right","size":"medium"})");
}

// The body breaks off inside the key's text, with no closing quote. nlohmann's parse errors quote
// the last text read, so passing such a message on unchanged would send the key back in the reply.
TEST(SettingsApi, ParseErrorDoesNotEchoTheBody) {
    SettingsServer server;
    auto reply = server.post("/api/forward_target", R"({"use_custom_rtmp":true,"custom_stream_key":"live_9999_secretpart)");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body.find("secretpart"), std::string::npos) << reply.body;
}

// A save that fails answers 500 and undoes the change, so the reply and the
// state agree: the target in use stays the one that was saved.
TEST(SettingsApi, FailedSaveAnswers500AndUndoesTheChange) {
    struct Case {
        const char* name;
        std::string file;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"unparsable", "{\"startup_enabled\": tru", "[json.exception.parse_error"},
        {"not an object", "[\"startup_enabled\"]", "settings file "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsServer server(c.file);
        const std::string target_before = server.get("/api/forward_target").body;
        logging::LogCapture cap;
        auto reply = server.post("/api/onboarding", "{}");
        EXPECT_EQ(reply.status, 500);
        auto error = json::parse(reply.body)["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with(c.error_start)) << error;
        EXPECT_EQ(cap.messages("server", "ERROR"), std::vector<std::string>{"Failed to save server config: " + error});
        EXPECT_EQ(server.folder.read(), c.file);  // never overwritten
        EXPECT_EQ(server.get("/api/onboarding").body, R"({"twitter_prompt_seen":false})");

        reply = server.post("/api/forward_target",
                            R"({"use_custom_rtmp":true,"custom_server":"relay.example","custom_stream_key":"k"})");
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(server.get("/api/forward_target").body, target_before);
        EXPECT_EQ(server.controller->_forward_server_url(), "rtmp://live.twitch.tv/app");
        EXPECT_EQ(server.folder.read(), c.file);
    }
}

TEST(SettingsApi, SettingsFolderGoneAnswers500) {
    SettingsServer server;
    fs::remove_all(server.folder.folder());
    testing::write_file(server.folder.folder(), "a file where the folder should be");
    auto reply = server.post("/api/twitch_server", R"({"server":"x.example"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(json::parse(reply.body)["success"], false);
    EXPECT_EQ(server.get("/api/twitch_server").body, R"({"server":""})");
}

// The file work of a save runs off the loop: while the disk is slow (here
// the worker thread is held), other requests are answered and the change is
// visible at once; saves still land in the order they were made.
TEST(SettingsApi, SavesWaitOffTheLoopAndLandInOrder) {
    using namespace std::chrono_literals;
    SettingsServer server;
    // Stands for the slow disk: the task given to the worker waits until this promise is set, and
    // saves queue up behind it. The lambda holds its own copy of the shared future.
    std::promise<void> disk_free;
    std::shared_future<void> disk = disk_free.get_future().share();
    boost::asio::co_spawn(server.loop.io, ControllerTestAccess::worker(*server.controller).run([disk] { disk.wait(); }),
                          boost::asio::detached);
    // Polls because the POST runs on another thread and may not have arrived yet. It gives up
    // after 200 tries with 10 ms between them, about two seconds plus the requests. Each answered
    // GET also shows that the loop is not blocked.
    auto overlay_is = [&](const std::string& position) {
        for (int i = 0; i < 200; ++i) {
            if (json::parse(server.get("/api/overlay_settings").body)["position"] == position) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };

    // A POST gets its reply only once its save is done, so it needs a thread of its own while the
    // worker is held.
    auto first = std::async(std::launch::async,
                            [&] { return server.post("/api/overlay_settings", R"({"position":"top-left"})"); });
    // The second POST is not sent until the first has taken effect; otherwise the two could arrive
    // in either order and the final check would prove nothing.
    ASSERT_TRUE(overlay_is("top-left"));
    auto second = std::async(std::launch::async,
                             [&] { return server.post("/api/overlay_settings", R"({"position":"bottom-left"})"); });
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(overlay_is("bottom-left"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    // A wait of zero just asks for the state; timeout means the reply is still outstanding.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "a save finished while the disk was held";
    EXPECT_FALSE(server.file_exists());

    disk_free.set_value();
    // Each reply tells what its own request set.
    EXPECT_EQ(first.get().body, R"({"success":true,"settings":{"position":"top-left","size":"medium"}})");
    EXPECT_EQ(second.get().body, R"({"success":true,"settings":{"position":"bottom-left","size":"medium"}})");
    // The later request must be the last one written. Had the saves landed the other way round,
    // the file would hold top-left.
    EXPECT_EQ(json::parse(server.folder.read())["overlay"]["position"], "bottom-left");
}

// Keys typed into the API reach neither a reply, nor a log line, nor the
// file in clear, and come back after a restart.
TEST(SettingsApi, KeysStayHiddenAndSurviveARestart) {
    const std::string custom = "custom_SECRET_a1b2c3";
    const std::string per_index = "index_SECRET_d4e5f6";
    const std::string platform = "platform_SECRET_g7h8";
    std::vector<std::string> lines;
    {
        SettingsServer server;
        logging::LogCapture cap;
        std::vector<testing::HttpReply> replies = {
            server.post("/api/stream_key", json{{"stream_key", platform}}.dump()),
            server.post("/api/forward_target",
                        json{{"use_custom_rtmp", true}, {"custom_server", "relay.example"}, {"custom_stream_key", custom}}.dump()),
            server.post("/api/stream_keys", json{{"stream_keys", {{"0", per_index}}}}.dump()),
            server.get("/api/stream_key"), server.get("/api/forward_target"), server.get("/api/stream_keys"),
        };
        for (const auto& r : cap.records()) lines.push_back(r.line);
        const std::string file = server.folder.read();
        for (const auto& secret : {custom, per_index, platform}) {
            for (const auto& r : replies) EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
            for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
            EXPECT_EQ(file.find(secret), std::string::npos);
        }
        // A restart over the same folder: the saved keys are back, the platform key is not.
        controller::ControllerConfig config;
        config.web_port = 0;
        config.ingest_port = 0;
        controller::StreamController restarted(server.loop.io, config);
        http::HttpApp app;
        SettingsApi(restarted).add_routes(app);
        ServedApp served(app, server.loop);
        EXPECT_EQ(testing::http_get(served.port(), "/api/forward_target").body,
                  R"({"use_custom_rtmp":true,"twitch_server":"","custom_server":"relay.example","custom_stream_key_masked":"***b2c3","has_custom_stream_key":true})");
        EXPECT_EQ(testing::http_get(served.port(), "/api/stream_keys").body,
                  R"({"stream_keys":{"0":"***e5f6"},"use_custom_rtmp":true})");
        EXPECT_EQ(testing::http_get(served.port(), "/api/stream_key").body,
                  R"({"stream_key_masked":"****","has_key":false})");
        EXPECT_EQ(restarted._forward_stream_key(), custom);
    }
}

}  // namespace
}  // namespace tarvolin::api
