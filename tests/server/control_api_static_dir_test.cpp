// The search for the page folder.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/api/control_api.hpp"
#include "support/process.hpp"

namespace tarvolin::api {
namespace {

namespace fs = std::filesystem;

// The rows share one folder tree and differ in which folders hold an index.html and in the
// packaged flag. StaticDirPlaces hands the search its places, so the real executable and working
// folder play no part.
TEST(StaticDirSearch, FirstPlaceHoldingIndexWins) {
    testing::TempDir tree;
    const fs::path bin = tree.path() / "prefix" / "bin";
    const fs::path cwd = tree.path() / "cwd";
    const fs::path source = tree.path() / "src" / "web";
    for (const auto& dir : {bin, cwd, source}) fs::create_directories(dir);

    struct Case {
        std::string name;
        std::vector<fs::path> with_index;  // folders that get an index.html
        bool packaged;
        fs::path expected;  // empty: the search fails
    };
    const std::vector<Case> cases = {
        {"development run: the source pages", {source}, false, source},
        {"installed: <bin>/web beside the executable", {bin / "web", source}, false, bin / "web"},
        {"installed: the executable's own folder", {bin, source}, false, bin},
        {"working folder counts only when packaged", {cwd, source}, false, source},
        {"packaged: the working folder", {cwd, source}, true, cwd},
        {"packaged: the executable's folder first", {bin, cwd}, true, bin},
        {"packaged: the parent of the executable's folder", {tree.path() / "prefix"}, true, tree.path() / "prefix"},
        {"no index anywhere: no folder at all", {}, false, {}},
        {"a fallback without index is refused", {cwd}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pages of the previous row must go, or they could win the next search. The folders stay:
        // after the second row bin/web exists without an index, so later rows also show that a
        // bare folder is passed over. Removing an absent file is no error.
        for (const auto& dir : {bin / "web", bin, tree.path() / "prefix", cwd, source}) {
            fs::remove(dir / "index.html");
        }
        for (const auto& dir : c.with_index) {
            // Needed for bin/web, which is not among the folders created at the start.
            fs::create_directories(dir);
            testing::write_file(dir / "index.html", "x");
        }
        StaticDirPlaces places{bin, cwd, source, c.packaged};
        if (c.expected.empty()) {
            EXPECT_THROW(find_static_dir(places), std::runtime_error);
        } else {
            EXPECT_EQ(find_static_dir(places), c.expected);
        }
    }
}

// Calls the search without given places, so the answer comes from the process itself; in a build
// tree it must be the web folder of the source tree.
TEST(StaticDirSearch, BuildTreeServesTheRepositoryPages) {
    EXPECT_EQ(get_static_dir(), testing::source_dir() / "web");
}

}  // namespace
}  // namespace tarvolin::api
