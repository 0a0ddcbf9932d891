// Controller configuration defaults and the loading of the settings keys.

#include <gtest/gtest.h>

#include "server/controller/controller_config.hpp"

namespace tarvolin::controller {
namespace {

using Json = nlohmann::ordered_json;

TEST(ControllerConfig, EmptyOrMissingMappingGivesDefaults) {
    // Null, an empty object and an empty array all count as "no configuration": from_json must
    // accept each without throwing and fill in the same defaults.
    for (const Json& mapping : {Json(), Json::object(), Json::array()}) {
        const ControllerConfig config = ControllerConfig::from_json(mapping);
        EXPECT_EQ(config.bind_host, "127.0.0.1");
        EXPECT_EQ(config.web_port, 3000);
        EXPECT_EQ(config.ingest_port, 1935);
        EXPECT_DOUBLE_EQ(config.buffer_seconds, 120.0);
        EXPECT_FALSE(config.relay_url.has_value());
        EXPECT_FALSE(config.stream_key.has_value());
        // The two host defaults are compared with their constants, so they follow a change there.
        // The other defaults are literals here and must be edited along with the code.
        EXPECT_EQ(config.default_ingest_host, DEFAULT_INGEST_HOST);
        EXPECT_EQ(config.multistream_domain_suffix, MULTISTREAM_DOMAIN_SUFFIX);
        EXPECT_DOUBLE_EQ(config.relay_retry_seconds, 30.0);
    }
}

TEST(ControllerConfig, GivenKeysOverrideOnlyThemselves) {
    const ControllerConfig only_key = ControllerConfig::from_json({{"stream_key", "live_abc"}});
    // An empty optional never equals a string, so this checks both that the key is present and
    // what it holds.
    EXPECT_EQ(only_key.stream_key, "live_abc");
    EXPECT_EQ(only_key.web_port, 3000);
    EXPECT_FALSE(only_key.relay_url.has_value());

    // Apart from stream_key, covered above, each key gets a value that differs from its default,
    // so a key that is ignored fails its check. The integer 30 must be accepted for a
    // floating-point field and read back as 30.0.
    const ControllerConfig all = ControllerConfig::from_json({{"bind_host", "127.0.0.2"},
                                                              {"web_port", 4000},
                                                              {"ingest_port", 19350},
                                                              {"buffer_seconds", 30},
                                                              {"relay_url", "rtmp://127.0.0.1/live"},
                                                              {"default_ingest_host", "127.0.0.1:1"},
                                                              {"multistream_domain_suffix", "127.0.0.1"},
                                                              {"relay_retry_seconds", 0.5}});
    EXPECT_EQ(all.bind_host, "127.0.0.2");
    EXPECT_EQ(all.web_port, 4000);
    EXPECT_EQ(all.ingest_port, 19350);
    EXPECT_DOUBLE_EQ(all.buffer_seconds, 30.0);
    EXPECT_EQ(all.relay_url, "rtmp://127.0.0.1/live");
    EXPECT_EQ(all.default_ingest_host, "127.0.0.1:1");
    EXPECT_EQ(all.multistream_domain_suffix, "127.0.0.1");
    EXPECT_DOUBLE_EQ(all.relay_retry_seconds, 0.5);
}

// No conversion is tried: the string "3000" is not parsed into a port, nor is the number 1 turned
// into text. The JSON library's own type_error does not derive from std::invalid_argument, so
// letting it escape would fail here.
TEST(ControllerConfig, WrongTypeIsRefused) {
    EXPECT_THROW(ControllerConfig::from_json({{"web_port", "3000"}}), std::invalid_argument);
    EXPECT_THROW(ControllerConfig::from_json({{"bind_host", 1}}), std::invalid_argument);
}

TEST(ControllerSettings, DefaultsForMissingOrNonObjectSettings) {
    // Settings tolerate any shape at the top level: a non-empty array, a string and null load just
    // like an empty object.
    for (const Json& saved : {Json::object(), Json::array({1}), Json("text"), Json()}) {
        const ControllerSettings settings = ControllerSettings::from_json(saved);
        EXPECT_EQ(settings.twitch_server, "");
        EXPECT_FALSE(settings.use_custom_rtmp);
        EXPECT_EQ(settings.custom_rtmp_server, "");
        EXPECT_EQ(settings.custom_stream_key, "");
        EXPECT_EQ(settings.custom_stream_keys, Json::object());
        EXPECT_EQ(settings.overlay, Json({{"position", "top-right"}, {"size", "medium"}}));
        EXPECT_FALSE(settings.twitter_prompt_seen);
    }
}

TEST(ControllerSettings, AFalseIngestSettingIsLoadedAsStored) {
    for (const Json& stored : {Json(), Json(0), Json(false), Json::array()}) {
        EXPECT_EQ(ControllerSettings::from_json({{"twitch_server", stored}}).twitch_server, stored) << stored.dump();
    }
}

TEST(ControllerSettings, LoadsStoredValues) {
    // Flags load by truthiness, so "yes" becomes true and 0 becomes false. The leading space in "
    // H:1935" must survive, as must the additional overlay key. startup_enabled has no check
    // below; its presence must not disturb the other keys.
    const Json saved = {{"startup_enabled", true},
                        {"twitch_server", " H:1935"},
                        {"use_custom_rtmp", "yes"},
                        {"custom_rtmp_server", "rtmp://127.0.0.1/live"},
                        {"custom_stream_key", "k1"},
                        {"custom_stream_keys", {{"0", "a"}, {"1", "b"}}},
                        {"overlay", {{"position", "bottom-left"}, {"size", "small"}, {"extra", 1}}},
                        {"twitter_prompt_seen", 0}};
    const ControllerSettings settings = ControllerSettings::from_json(saved);
    EXPECT_EQ(settings.twitch_server, " H:1935");
    EXPECT_TRUE(settings.use_custom_rtmp);
    EXPECT_EQ(settings.custom_rtmp_server, "rtmp://127.0.0.1/live");
    EXPECT_EQ(settings.custom_stream_key, "k1");
    // saved is const, and operator[] on a const object requires the key to exist, so keep these
    // keys in the literal above.
    EXPECT_EQ(settings.custom_stream_keys, saved["custom_stream_keys"]);
    EXPECT_EQ(settings.overlay, saved["overlay"]);
    EXPECT_FALSE(settings.twitter_prompt_seen);
}

TEST(ControllerSettings, ValuesOfTheWrongTypeTakeTheirDefaults) {
    const Json saved = {{"twitch_server", 42},
                        {"custom_rtmp_server", Json()},
                        {"custom_stream_key", Json::array()},
                        {"custom_stream_keys", Json::array({"a"})},
                        {"overlay", "top"},
                        {"use_custom_rtmp", 1},
                        {"twitter_prompt_seen", Json::array({0})}};
    const ControllerSettings settings = ControllerSettings::from_json(saved);
    EXPECT_EQ(settings.twitch_server, "");  // true but not text: refused
    EXPECT_EQ(settings.custom_rtmp_server, "");
    EXPECT_EQ(settings.custom_stream_key, "");
    EXPECT_EQ(settings.custom_stream_keys, Json::object());
    EXPECT_EQ(settings.overlay, ControllerSettings::default_overlay());
    EXPECT_TRUE(settings.use_custom_rtmp);
    EXPECT_TRUE(settings.twitter_prompt_seen);
}

TEST(ControllerSettings, EachLoadGetsItsOwnOverlayDefault) {
    ControllerSettings first = ControllerSettings::from_json(Json::object());
    const ControllerSettings second = ControllerSettings::from_json(Json::object());
    // Both objects are loaded before this write, so a default overlay shared between them would
    // show "bottom-right" in second as well.
    first.overlay["position"] = "bottom-right";
    EXPECT_EQ(second.overlay["position"], "top-right");
}

}  // namespace
}  // namespace tarvolin::controller
