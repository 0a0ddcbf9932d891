#pragma once
// The answer to a request for one file: conditional requests (ETag and
// modification time) and single byte ranges, decided without any I/O so the
// rules can be tested alone; open_file_reply() adds the file itself.
// HttpFileSource owns the open descriptor and closes it. Used on the loop
// thread; nothing here throws.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "server/http/http_app.hpp"

namespace tarvolin::http {

struct FileFacts {
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::string etag;  // with its quotes
};

struct FilePlan {
    int status = 200;  // 200, 206, 304, 412 or 416
    HttpHeaders headers;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // bytes of the file to send
};

FilePlan plan_file_reply(const HttpRequest& request, const FileFacts& facts, const std::string& content_type);

struct HttpFileSource {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    ~HttpFileSource();
};

// Turns a file response into the reply to send: 404 for a missing file or
// one that is not a regular file, 403 for one that cannot be opened, both with
// an empty body; otherwise the plan's status and headers, and the file source
// when there are bytes to send.
HttpResponse open_file_reply(const HttpRequest& request, const std::filesystem::path& path);

}  // namespace tarvolin::http
