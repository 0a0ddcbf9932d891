// How long one settings save blocks the event loop: protecting two stream
// keys, then the locked re-read, merge and atomic replace (with fsync) of a
// settings file of typical size. Run: build/bench/bench_settings_save
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/secret_store.hpp"
#include "server/settings/settings_file.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The process id keeps simultaneous runs in separate folders. APPDATA is redirected here, so this
// has to run before the settings path is asked for.
fs::path bench_folder() {
    fs::path dir = fs::temp_directory_path() / ("tarvolin_bench_settings_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("APPDATA", dir.c_str(), 1);
    return dir;
}

void BM_SettingsSave(benchmark::State& state) {
    const fs::path dir = bench_folder();
    const fs::path path = tarvolin::settings::_get_settings_path();
    const tarvolin::platform::SecretStore store(path.parent_path());
    int round = 0;
    // Both protect() calls sit inside the loop so that their cost counts towards the save.
    for (auto _ : state) {
        const std::string key = store.protect("live_123456789_abcdefghijklmnopqrstuv");
        const std::string index_key = store.protect("index_key_0123456789");
        tarvolin::settings::read_merge_write(path, [&](json& config) {
            config["twitch_server"] = "";
            // Flips on each save (false on round 1, true on round 2), so the merged settings
            // differ from those written the time before.
            config["use_custom_rtmp"] = (++round % 2) == 0;
            config["custom_rtmp_server"] = "rtmp://relay.example/live";
            config["custom_stream_key"] = key;
            config["custom_stream_keys"] = {{"0", index_key}};
            config["overlay"] = {{"position", "top-right"}, {"size", "medium"}};
            config["twitter_prompt_seen"] = true;
        });
    }
    // Runs outside the timed loop. The library may call this function several times while it
    // settles on an iteration count, and each call creates the folder again.
    fs::remove_all(dir);
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond);

void BM_SettingsRead(benchmark::State& state) {
    const fs::path dir = bench_folder();
    const fs::path path = tarvolin::settings::_get_settings_path();
    const tarvolin::platform::SecretStore store(path.parent_path());
    // The file is written once before timing starts, with three protected keys for the read to
    // deal with; only _read_settings() is measured.
    tarvolin::settings::read_merge_write(path, [&](json& config) {
        config["custom_stream_key"] = store.protect("live_123456789_abcdefghijklmnopqrstuv");
        config["custom_stream_keys"] = {{"0", store.protect("a_key_0")}, {"1", store.protect("a_key_1")}};
    });
    for (auto _ : state) benchmark::DoNotOptimize(tarvolin::settings::_read_settings());
    fs::remove_all(dir);
}
BENCHMARK(BM_SettingsRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
