#include "server/http/http_file_reply.hpp"

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/read_only_file.hpp"

#include "server/http/http_static.hpp"
#include "server/http/http_text.hpp"

namespace tarvolin::http {

namespace {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

std::string_view strip_weak(std::string_view tag) {
    if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') tag.remove_prefix(2);
    return tag;
}

// True when the comma-separated entity-tag list names `etag` ("*" names any).
bool etag_list_matches(std::string_view list, const std::string& etag, bool weak) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view tag = trim(list.substr(start, end - start));
        start = end + 1;
        if (tag == "*") return true;
        if (weak) {
            if (strip_weak(tag) == strip_weak(etag)) return true;
        } else if (tag == etag && tag.substr(0, 2) != "W/") {
            return true;
        }
    }
    return false;
}

// Digits only, and the whole text: a sign, an inner space or a trailing letter gives nothing, as
// does a number beyond 64 bits. parse_range then ignores the header instead of clamping.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

enum class RangeKind { none, single, unsatisfiable };

// One "bytes=a-b" range; several ranges or bad syntax are ignored (the whole
// file is sent), as a server may.
RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
    header = trim(header);
    if (header.size() < 6 || !iequals(header.substr(0, 6), "bytes=")) return RangeKind::none;
    std::string_view range = trim(header.substr(6));
    if (range.find(',') != std::string_view::npos) return RangeKind::none;
    std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return RangeKind::none;
    std::string_view first_text = trim(range.substr(0, dash));
    std::string_view last_text = trim(range.substr(dash + 1));
    if (first_text.empty()) {
        auto suffix = parse_u64(last_text);
        if (!suffix) return RangeKind::none;
        if (*suffix == 0 || size == 0) return RangeKind::unsatisfiable;
        out.first = *suffix >= size ? 0 : size - *suffix;
        out.last = size - 1;
        return RangeKind::single;
    }
    auto first = parse_u64(first_text);
    if (!first) return RangeKind::none;
    std::optional<std::uint64_t> last;
    if (!last_text.empty()) {
        last = parse_u64(last_text);
        if (!last || *last < *first) return RangeKind::none;
    }
    if (*first >= size) return RangeKind::unsatisfiable;
    out.first = *first;
    out.last = (!last || *last >= size) ? size - 1 : *last;
    return RangeKind::single;
}

// If-Range: the range applies only while the validator still names this file.
bool if_range_holds(const HttpRequest& request, const FileFacts& facts) {
    auto value = request.headers.get("If-Range");
    if (!value) return true;
    std::string_view v = trim(*value);
    if (!v.empty() && (v.front() == '"' || v.substr(0, 2) == "W/")) return v == facts.etag;
    auto date = parse_http_date(v);
    return date && *date == facts.mtime_seconds;
}

}  // namespace

FilePlan plan_file_reply(const HttpRequest& request, const FileFacts& facts, const std::string& content_type) {
    FilePlan plan;
    const std::string last_modified = format_http_date(facts.mtime_seconds);
    HttpHeaders validators;
    validators.add("ETag", facts.etag);
    validators.add("Last-Modified", last_modified);
    // Stored copies are asked after every time (a cheap 304 while the ETag
    // holds), so an updated page shows at once instead of a heuristically
    // fresh old copy.
    validators.add("Cache-Control", "no-cache");

    auto if_match = request.headers.get("If-Match");
    auto if_unmodified = request.headers.get("If-Unmodified-Since");
    bool precondition_failed = false;
    if (if_match) {
        precondition_failed = !etag_list_matches(*if_match, facts.etag, false);
    } else if (if_unmodified) {
        auto date = parse_http_date(*if_unmodified);
        precondition_failed = date && facts.mtime_seconds > *date;
    }
    if (precondition_failed) {
        plan.status = 412;
        return plan;
    }

    auto if_none_match = request.headers.get("If-None-Match");
    auto if_modified = request.headers.get("If-Modified-Since");
    bool not_modified = false;
    if (if_none_match) {
        not_modified = etag_list_matches(*if_none_match, facts.etag, true);
    } else if (if_modified) {
        auto date = parse_http_date(*if_modified);
        not_modified = date && facts.mtime_seconds <= *date;
    }
    if (not_modified) {
        plan.status = 304;
        plan.headers = validators;
        return plan;
    }

    plan.headers.add("Content-Type", content_type);
    plan.headers.add("Accept-Ranges", "bytes");
    for (const auto& [name, value] : validators.items()) plan.headers.add(name, value);

    ByteRange range;
    auto range_header = request.headers.get("Range");
    RangeKind kind = RangeKind::none;
    if (range_header && if_range_holds(request, facts)) kind = parse_range(*range_header, facts.size, range);
    if (kind == RangeKind::unsatisfiable) {
        plan.status = 416;
        plan.headers.add("Content-Range", fmt::format("bytes */{}", facts.size));
        return plan;
    }
    if (kind == RangeKind::single) {
        plan.status = 206;
        plan.offset = range.first;
        plan.length = range.last - range.first + 1;
        plan.headers.add("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, facts.size));
        return plan;
    }
    plan.length = facts.size;
    return plan;
}

HttpFileSource::~HttpFileSource() {
    // The destructor closes the descriptor, so pass the source by its shared pointer: a copy would
    // close it a second time.
    if (fd >= 0) platform::close_file(fd);
}

HttpResponse open_file_reply(const HttpRequest& request, const std::filesystem::path& path) {
    HttpResponse reply;
    // Made before the open so that every early return below closes the descriptor through it.
    auto file = std::make_shared<HttpFileSource>();
    const platform::OpenedFile opened = platform::open_read_only(path);
    file->fd = opened.fd;
    if (file->fd < 0) {
        reply.status = opened.failure == platform::OpenFailure::missing ? 404 : 403;
        return reply;
    }
    platform::FileInfo st;
    // Asked of the descriptor, not the path, so the facts belong to the file that will be sent
    // even if the path is replaced meanwhile.
    if (!platform::file_info(file->fd, st) || !st.regular) {
        reply.status = 404;
        return reply;
    }
    FileFacts facts;
    facts.size = st.size;
    facts.mtime_seconds = st.mtime_seconds;
    // Nanoseconds tell apart two writes within one second. A time of 1 s and 5 ns with 255 bytes
    // gives the tag "3b9aca05-ff".
    const auto mtime_ns = static_cast<std::uint64_t>(st.mtime_seconds) * 1'000'000'000ULL + st.mtime_nanoseconds;
    facts.etag = fmt::format("\"{:x}-{:x}\"", mtime_ns, facts.size);

    FilePlan plan = plan_file_reply(request, facts, content_type_for(path));
    reply.status = plan.status;
    reply.headers = std::move(plan.headers);
    // Empty files and the 304, 412 and 416 plans have length 0: no source is attached and the
    // descriptor closes on return.
    if (plan.length > 0) {
        file->offset = plan.offset;
        file->length = plan.length;
        reply.file_source = std::move(file);
    }
    // A 304 must not announce 0, which would contradict the size of the copy the client holds.
    if (plan.status != 304) reply.headers.set("Content-Length", std::to_string(plan.length));
    return reply;
}

}  // namespace tarvolin::http
