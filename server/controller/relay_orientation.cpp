#include "server/controller/relay_orientation.hpp"

#include <array>

namespace tarvolin::controller {
namespace {

enum class Match { suffix, anywhere };

struct Rule {
    Match match;
    std::string_view from;
    std::string_view to;
};

constexpr std::array<Rule, 4> kHorizontalRules{{
    {Match::suffix, "/live", "/horizontal"},
    {Match::anywhere, "/live/", "/horizontal/"},
    {Match::anywhere, "/vertical/", "/horizontal/"},
    {Match::suffix, "/vertical", "/horizontal"},
}};

constexpr std::array<Rule, 4> kVerticalRules{{
    {Match::suffix, "/horizontal", "/vertical"},
    {Match::anywhere, "/horizontal/", "/vertical/"},
    {Match::anywhere, "/live/", "/vertical/"},
    {Match::suffix, "/live", "/vertical"},
}};

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    // The search resumes behind each hit in the source text, so inserted text is not scanned again
    // and overlapping hits count once: "/live/live/" becomes "/horizontal/live/".
    for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
        out.append(text.substr(pos, hit - pos)).append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::optional<std::string> apply(const Rule& rule, std::string_view url) {
    if (rule.match == Match::suffix) {
        if (!url.ends_with(rule.from)) return std::nullopt;
        return std::string(url.substr(0, url.size() - rule.from.size())) + std::string(rule.to);
    }
    if (url.find(rule.from) == std::string_view::npos) return std::nullopt;
    return replace_all(url, rule.from, rule.to);
}

}  // namespace

std::optional<std::string> orientation_from_size(std::optional<int> width, std::optional<int> height) {
    // Equal sides are not an error: 1080 by 1080 comes out as vertical.
    if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
    return std::string(*width > *height ? "horizontal" : "vertical");
}

std::string orientation_from_position(std::size_t position) {
    if (position == 0) return "horizontal";
    if (position == 1) return "vertical";
    return "stream_" + std::to_string(position);
}

int message_stream_id_for(std::string_view orientation, std::size_t position) {
    if (orientation == "horizontal") return 1;
    if (orientation == "vertical") return 2;
    return static_cast<int>(position) + 1;
}

std::optional<std::string> rewrite_url_for_orientation(std::string_view url, std::string_view orientation) {
    const Rule* begin = nullptr;
    if (orientation == "horizontal") begin = kHorizontalRules.data();
    else if (orientation == "vertical") begin = kVerticalRules.data();
    else return std::nullopt;
    // The bound repeats the size of both tables, so a rule added to either needs a change here
    // too.
    for (const Rule* rule = begin; rule != begin + 4; ++rule) {
        if (auto rewritten = apply(*rule, url)) return rewritten;
    }
    return std::nullopt;
}

}  // namespace tarvolin::controller
