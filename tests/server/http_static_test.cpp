// The static-file route over real sockets: which paths resolve to a file,
// content types, and conditional and range replies.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/http/http_app.hpp"
#include "server/http/http_file_reply.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "tests/server/http_test_server.hpp"

namespace tarvolin::http {
namespace {

namespace fs = std::filesystem;
using testing::HeaderList;

// Serves a folder built for each test through the static route and checks which targets give a
// file, and with which headers and status. The constructor lays out the served folder next to an
// outside one, fills both, then starts the server, and get() sends each request over a real
// socket. Since files are looked up per request, a test can add its own after serving has begun.
// The last two tests skip the server and call open_file_reply and add_static directly. Served_ is
// declared last among the objects it depends on, so it is destroyed before them.
class HttpStaticTest : public ::testing::Test {
protected:
    HttpStaticTest() {
        // The served folder lies one level below the temporary one, so "../outside" names a real
        // file. A traversal that got through would return its text and not merely a 404.
        root_ = base_.path() / "web";
        const fs::path outside = base_.path() / "outside";
        fs::create_directories(root_ / "sub");
        fs::create_directories(root_ / ".git");
        fs::create_directories(outside);
        testing::write_file(root_ / "index.html", "<html>index</html>");
        testing::write_file(root_ / "app.js", "0123456789abcdef");
        testing::write_file(root_ / "style.CSS", "body{}");
        testing::write_file(root_ / "icon.png", "PNG");
        testing::write_file(root_ / "data.bin", "bin");
        testing::write_file(root_ / "sub" / "page.txt", "page");
        testing::write_file(root_ / "sub" / ".env", "SECRET=1");
        testing::write_file(root_ / ".hidden", "hidden");
        testing::write_file(root_ / ".git" / "config", "git");
        testing::write_file(root_ / "a b.txt", "spaced");
        testing::write_file(outside / "secret.txt", "secret");
        // A relative link target is resolved from the folder that holds the link, so this one
        // points to root_/index.html wherever the test runs.
        fs::create_symlink("index.html", root_ / "link_in.html");
        fs::create_symlink("sub", root_ / "dirlink_in");
        // The link's own name has no dot, so it can be refused only by looking at where it leads.
        fs::create_symlink(".hidden", root_ / "to_hidden");
        fs::create_symlink(outside / "secret.txt", root_ / "link_out.txt");
        fs::create_symlink(outside, root_ / "dirlink_out");
        fs::create_symlink("../outside/secret.txt", root_ / "relative_out.txt");
        fs::create_symlink("missing.txt", root_ / "dangling.txt");
        ::mkfifo((root_ / "pipe").c_str(), 0644);

        // add_static throws for a missing folder, so this has to come after the folders are
        // created.
        app_.add_static("/", root_);
        served_.emplace(app_, loop_);
        port_ = served_->port();
    }

    // A method other than GET can be passed to reuse the same path, as the HEAD test does; the
    // request body is always empty.
    testing::HttpReply get(const std::string& target, HeaderList headers = {}, const std::string& method = "GET") {
        return testing::http_call(port_, {method, target, std::move(headers), "", ""});
    }

    testing::TempDir base_;
    fs::path root_;
    testing::LoopThread loop_;
    HttpApp app_;
    std::optional<testing::ServedApp> served_;
    unsigned short port_ = 0;
};

// Both the requested path and the place it finally leads to must be inside the folder and free of
// dot-names. Links that stay inside are followed; those that leave give the same 404 as a missing
// file, so the reply does not show that the target exists. A folder or a pipe inside is found but
// refused with 403. Escapes are decoded before the check, so "%2e%2e" is treated like "..".
TEST_F(HttpStaticTest, ResolvesOnlyFilesInsideTheFolder) {
    struct Case {
        std::string target;
        int status;
        std::string body;  // checked for 200
    };
    const std::vector<Case> cases = {
        {"/index.html", 200, "<html>index</html>"},
        {"/sub/page.txt", 200, "page"},
        {"/sub//page.txt", 200, "page"},
        {"/a%20b.txt", 200, "spaced"},
        {"/app.js?v=3", 200, "0123456789abcdef"},
        {"/link_in.html", 200, "<html>index</html>"},   // a link that stays inside
        {"/dirlink_in/page.txt", 200, "page"},
        {"/missing.txt", 404, ""},
        {"/dangling.txt", 404, ""},
        {"/sub", 403, ""},                              // folders: no listing
        {"/sub/", 403, ""},
        {"/", 403, ""},
        {"/pipe", 403, ""},                             // not a regular file
        {"/../outside/secret.txt", 404, ""},
        {"/sub/../../outside/secret.txt", 404, ""},
        {"/%2e%2e/outside/secret.txt", 404, ""},        // encoded traversal
        {"/..%2Foutside%2Fsecret.txt", 404, ""},
        {"/sub%2F..%2F..%2Foutside%2Fsecret.txt", 404, ""},
        {"/%2E%2E%5Coutside%5Csecret.txt", 404, ""},    // backslash separators
        {"/index.html%00.png", 404, ""},
        {"/link_out.txt", 404, ""},                     // links out
        {"/relative_out.txt", 404, ""},
        {"/dirlink_out/secret.txt", 404, ""},
        {"/.hidden", 404, ""},                          // dot-files
        {"/sub/.env", 404, ""},
        {"/.git/config", 404, ""},
        {"/to_hidden", 404, ""},
        {"/./index.html", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = get(c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, c.body);
        }
        // Applies to every row: neither the outside file's text nor its name from the request may
        // appear in a reply, error pages included.
        EXPECT_EQ(reply.body.find("secret"), std::string::npos);
    }
}

// The extension is compared without regard to case, as style.CSS shows, and an extension with no
// known type falls back to application/octet-stream.
TEST_F(HttpStaticTest, ContentTypeComesFromTheName) {
    struct Case {
        std::string target, type;
    };
    const std::vector<Case> cases = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/style.CSS", "text/css; charset=utf-8"},
        {"/icon.png", "image/png"},
        {"/sub/page.txt", "text/plain; charset=utf-8"},
        {"/data.bin", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(c.target).header("Content-Type").value_or(""), c.type);
    }
}

TEST_F(HttpStaticTest, RangeAndConditionalReplies) {
    // The validators are taken from a real reply because they depend on the file just written; the
    // matching rows below send them back unchanged.
    auto first = get("/app.js");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Accept-Ranges").value_or(""), "bytes");
    const std::string etag = first.header("ETag").value_or("");
    const std::string modified = first.header("Last-Modified").value_or("");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(modified.empty());
    // The file was created moments ago, so one date is surely before its modification time and the
    // other after it.
    const std::string long_ago = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string far_future = "Fri, 01 Jan 2100 00:00:00 GMT";

    struct Case {
        std::string name;
        HeaderList headers;
        int status;
        std::string body;
        std::string content_range;
    };
    // The file has 16 bytes, so valid positions are 0 to 15. A suffix of 4 starts at 16 - 4 = 12,
    // and an end of 100 is cut to 15. A range starting at 16 cannot be met and gives 416, while a
    // range that is reversed, multiple or in another unit is ignored and the whole file is sent.
    // If-Range makes the range count only while its validator is current.
    const std::vector<Case> cases = {
        {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/16"},
        {"open end", {{"Range", "bytes=10-"}}, 206, "abcdef", "bytes 10-15/16"},
        {"suffix", {{"Range", "bytes=-4"}}, 206, "cdef", "bytes 12-15/16"},
        {"suffix longer than file", {{"Range", "bytes=-100"}}, 206, "0123456789abcdef", "bytes 0-15/16"},
        {"end past the file", {{"Range", "bytes=5-100"}}, 206, "56789abcdef", "bytes 5-15/16"},
        {"start past the file", {{"Range", "bytes=16-"}}, 416, "", "bytes */16"},
        {"empty suffix", {{"Range", "bytes=-0"}}, 416, "", "bytes */16"},
        {"several ranges: whole file", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789abcdef", ""},
        {"other unit: whole file", {{"Range", "items=0-3"}}, 200, "0123456789abcdef", ""},
        {"reversed: whole file", {{"Range", "bytes=5-2"}}, 200, "0123456789abcdef", ""},
        {"etag matches", {{"If-None-Match", etag}}, 304, "", ""},
        {"weak etag matches", {{"If-None-Match", "W/" + etag}}, 304, "", ""},
        {"etag in a list", {{"If-None-Match", "\"x\", " + etag}}, 304, "", ""},
        {"etag differs", {{"If-None-Match", "\"other\""}}, 200, "0123456789abcdef", ""},
        {"not modified since", {{"If-Modified-Since", modified}}, 304, "", ""},
        {"modified since", {{"If-Modified-Since", long_ago}}, 200, "0123456789abcdef", ""},
        {"bad date ignored", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789abcdef", ""},
        {"etag wins over date", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", far_future}}, 200,
         "0123456789abcdef", ""},
        {"if-match fails", {{"If-Match", "\"other\""}}, 412, "", ""},
        {"if-match any", {{"If-Match", "*"}}, 200, "0123456789abcdef", ""},
        {"if-match weak never matches", {{"If-Match", "W/" + etag}}, 412, "", ""},
        {"unmodified since long ago", {{"If-Unmodified-Since", long_ago}}, 412, "", ""},
        {"unmodified since the future", {{"If-Unmodified-Since", far_future}}, 200, "0123456789abcdef", ""},
        {"if-range current", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "01", "bytes 0-1/16"},
        {"if-range date current", {{"Range", "bytes=0-1"}, {"If-Range", modified}}, 206, "01", "bytes 0-1/16"},
        {"if-range stale", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, "0123456789abcdef", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = get("/app.js", c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // A 416 also carries this header, with "*" in place of the range, to tell the client the
        // real size; whole-file replies must not have it.
        EXPECT_EQ(reply.header("Content-Range").value_or(""), c.content_range);
        if (c.status == 304) {
            // The 304 repeats the ETag so the client can tell which stored copy is still current.
            EXPECT_EQ(reply.header("ETag").value_or(""), etag);
        }
        // With no-cache a browser may store the file but must revalidate it before use, so the
        // rule has to accompany 304 and partial replies too.
        if (c.status == 200 || c.status == 206 || c.status == 304) {
            EXPECT_EQ(reply.header("Cache-Control").value_or(""), "no-cache");
        }
    }
}

TEST_F(HttpStaticTest, HeadOfARangeSendsItsHeadersOnly) {
    auto reply = get("/app.js", {{"Range", "bytes=2-5"}}, "HEAD");
    EXPECT_EQ(reply.status, 206);
    // Both ends of a range are included, so 2-5 is 5 - 2 + 1 = 4 bytes; the length describes the
    // part that GET would send, not the 16 byte file.
    EXPECT_EQ(reply.header("Content-Length").value_or(""), "4");
    EXPECT_EQ(reply.header("Content-Range").value_or(""), "bytes 2-5/16");
    EXPECT_TRUE(reply.body.empty());
}

TEST_F(HttpStaticTest, LargeFilesStreamWhole) {
    // The odd 17 bytes keep the size, 3,145,745, from being a multiple of a round block size, so
    // the last read is a short one.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // A period of 26 does not divide a power-of-two block, so a block that is repeated, lost or
    // swapped changes the text.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    testing::write_file(root_ / "big.bin", big);
    auto whole = get("/big.bin");
    EXPECT_EQ(whole.status, 200);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of both strings.
    EXPECT_TRUE(whole.body == big);
    auto tail = get("/big.bin", {{"Range", "bytes=3145700-"}});
    EXPECT_EQ(tail.status, 206);
    // The tail starts 45 bytes before the end, which checks seeking to a large offset.
    EXPECT_TRUE(tail.body == big.substr(3145700));
}

TEST(HttpFileReply, MissingNonRegularAndUnreadableFiles) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "locked.html", "x");
    ::chmod((dir.path() / "locked.html").c_str(), 0);
    fs::create_directory(dir.path() / "folder.html");
    // The function needs no connection; with only the method set, no range or condition can affect
    // the status.
    HttpRequest request;
    request.method = "GET";
    EXPECT_EQ(open_file_reply(request, dir.path() / "missing.html").status, 404);
    // A folder is 404 here, whereas the static route answers 403 for one.
    EXPECT_EQ(open_file_reply(request, dir.path() / "folder.html").status, 404);
    EXPECT_TRUE(open_file_reply(request, dir.path() / "missing.html").body.empty());

    // Permission bits do not stop root: check the unreadable case as nobody.
    const fs::path locked = dir.path() / "locked.html";
    if (::geteuid() != 0) {
        EXPECT_EQ(open_file_reply(request, locked).status, 403);
        return;
    }
    // Dropping root cannot be undone in this process without affecting later tests, so a child
    // does it and reports through its exit code.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. _exit ends the child without running the parent's exit handlers or continuing
        // into the remaining tests.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        HttpResponse reply = open_file_reply(request, locked);
        ::_exit(reply.status == 403 && reply.body.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop privileges; 1: wrong reply";
}

// A wrong folder is reported when the route is added, before anything is served, and not as a 404
// on each later request. The last line shows that the same app still accepts a valid folder after
// two refusals.
TEST(HttpStaticSetup, MissingOrNonFolderIsRefusedAtRegistration) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "file.txt", "x");
    HttpApp app;
    EXPECT_THROW(app.add_static("/", dir.path() / "nope"), std::runtime_error);
    EXPECT_THROW(app.add_static("/", dir.path() / "file.txt"), std::runtime_error);
    EXPECT_NO_THROW(app.add_static("/", dir.path()));
}

}  // namespace
}  // namespace tarvolin::http
