// Fuzzes the JSON of request bodies and of the settings file: the body read
// (charset, number clamping, nesting limit) and the settings file read, each
// followed by the file's text form. Beyond memory safety: whatever is
// accepted nests no deeper than the limit, and its text form reads back as
// the same value.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "server/http/http_app.hpp"
#include "server/settings/settings_file.hpp"

using namespace tarvolin;
using Json = nlohmann::ordered_json;

namespace {

std::filesystem::path settings_path;

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "json_body_fuzz: %s\n", what);
    std::abort();
}

// Nesting of a parsed value, iteratively (the value may be deep by mistake).
int depth_of(const Json& value) {
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> todo{{&value, 1}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d);
        for (const auto& child : *v) todo.push_back({&child, d + 1});
    }
    return deepest;
}

// The accepted value: within the limit, and its file form reads back equal.
void check_accepted(const Json& value) {
    require(depth_of(value) <= json_text::kMaxDepth, "a value deeper than the limit was accepted");
    std::string text;
    try {
        text = settings::to_text(value);
    } catch (const Json::type_error&) {
        return;  // text that is not UTF-8 has no file form
    }
    require(json_text::parse(text) == value, "the file form does not read back as the same value");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logging::set_level(spdlog::level::off);
    char dir[] = "/tmp/json_body_fuzz-XXXXXX";
    require(::mkdtemp(dir) != nullptr, "no temporary folder");
    settings_path = std::filesystem::path(dir) / settings::SETTINGS_FILE;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks a charset, as a Content-Type would.
    static const char* const kTypes[] = {"", "application/json", "text/plain; charset=latin-1",
                                         "application/json; charset=us-ascii"};
    const std::string body(reinterpret_cast<const char*>(data), size);
    http::HttpRequest request;
    request.method = "POST";
    request.body = body.empty() ? body : body.substr(1);
    if (!body.empty() && kTypes[static_cast<unsigned char>(body[0]) % 4][0] != '\0') {
        request.headers.add("Content-Type", kTypes[static_cast<unsigned char>(body[0]) % 4]);
    }
    try {
        check_accepted(request.json());
    } catch (const http::HttpBodyError&) {
    } catch (const http::HttpInvalidJson&) {
    }

    // A plain write: the atomic replacement's flush would dominate each run.
    if (std::FILE* file = std::fopen(settings_path.c_str(), "wb")) {
        std::fwrite(body.data(), 1, body.size(), file);
        std::fclose(file);
    }
    try {
        Json existing = settings::read_object(settings_path);
        check_accepted(existing);
        existing["overlay"] = Json{{"position", "top-right"}, {"size", "medium"}};
        check_accepted(existing);
    } catch (const std::exception&) {
        // unreadable: such a file is never overwritten
    }
    return 0;
}
