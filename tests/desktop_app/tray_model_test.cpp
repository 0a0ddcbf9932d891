#include <gtest/gtest.h>

#include "desktop_app/tray_icon.hpp"
#include "desktop_app/tray_model.hpp"
#include "support/process.hpp"

namespace tarvolin::desktop {
namespace {

TEST(TrayMenu, ShowIsDefaultThenSeparatorThenQuit) {
    int shown = 0, quit = 0;
    auto menu = build_tray_menu([&] { ++shown; }, [&] { ++quit; });
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].label, "Show");
    EXPECT_TRUE(menu[0].is_default);
    EXPECT_TRUE(menu[1].separator());
    EXPECT_EQ(menu[2].label, "Quit");
    EXPECT_FALSE(menu[2].is_default);
    menu[0].handler();
    menu[2].handler();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(quit, 1);
}

class IconSearch : public ::testing::Test {
protected:
    std::filesystem::path make(const std::string& relative) {
        auto path = dir_.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        // One byte is enough for the search tests, which look at names; it also makes the file
        // undecodable as an image.
        testing::write_file(path, "x");
        return path;
    }
    testing::TempDir dir_;
};

TEST_F(IconSearch, FoldersFirstNamesSecond) {
    auto program = dir_.path() / "app";
    auto png = make("app/favicon.png");
    make("favicon.ico");  // in the parent folder
    auto folders = icon_search_folders(true, program, program, dir_.path() / "cwd");
    // The nearer folder's png beats the parent's ico, so folder order outranks the ico-before-png
    // order that holds inside one folder.
    EXPECT_EQ(find_icon_file(folders), png.string());
}

TEST_F(IconSearch, IcoBeforePngInOneFolderAndOnlyParentOutsidePackagedBuild) {
    auto program = dir_.path() / "app";
    make("app/favicon.png");
    auto ico = make("favicon.ico");
    make("favicon.png");
    // With false, the one folder returned has to be the parent of program, so app/favicon.png is
    // ignored.
    auto folders = icon_search_folders(false, program, program, program);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(find_icon_file(folders), ico.string());
    EXPECT_EQ(find_icon_file({dir_.path() / "none"}), std::nullopt);
}

TEST_F(IconSearch, DamagedIconFallsBackToSolidImage) {
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);  // before GLib reads it
    auto damaged = make("favicon.ico");
    auto image = tray_image_file(damaged.string());
    ASSERT_TRUE(image.has_value());
    EXPECT_NE(*image, damaged.string());
    // The fallback is a PNG file.
    EXPECT_EQ(testing::read_file(*image).substr(1, 3), "PNG");
    auto good = testing::source_dir() / "web" / "favicon.png";
    EXPECT_EQ(tray_image_file(good.string()), good.string());
}

// The shipped icons load with the image library itself: what the search
// finds among the pages is shown, not the solid fallback.
TEST_F(IconSearch, ShippedIconsLoadWithoutTheFallback) {
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    const auto web = testing::source_dir() / "web";
    for (const char* name : {"favicon.ico", "favicon.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tray_image_file((web / name).string()), (web / name).string());
    }
    EXPECT_EQ(tray_image_file(find_icon_file({web})), (web / "favicon.ico").string());
}

}  // namespace
}  // namespace tarvolin::desktop
