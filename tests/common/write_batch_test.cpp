#include "common/write_batch.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvolin {
namespace {

struct Writer : DeferredWriter {
    Writer(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void write_deferred() noexcept override { log.push_back(name); }
    std::vector<std::string>& log;
    std::string name;
};

// With no batch open a writer writes at once; inside one its write waits for
// the outermost batch's end, and writers run in the order they deferred.
TEST(WriteBatch, DefersToTheOutermostEndInOrder) {
    std::vector<std::string> log;
    auto a = std::make_shared<Writer>(log, "a");
    auto b = std::make_shared<Writer>(log, "b");
    EXPECT_FALSE(WriteBatch::defer(a));
    {
        WriteBatch outer;
        EXPECT_TRUE(WriteBatch::defer(b));
        {
            WriteBatch inner;
            EXPECT_TRUE(WriteBatch::defer(a));
        }
        EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
    // Each batch starts empty.
    { WriteBatch next; }
    EXPECT_EQ(log.size(), 2u);
}

// The batch keeps a deferred writer alive until it has written.
TEST(WriteBatch, KeepsAWriterDroppedMeanwhile) {
    std::vector<std::string> log;
    {
        WriteBatch batch;
        auto writer = std::make_shared<Writer>(log, "kept");
        EXPECT_TRUE(WriteBatch::defer(writer));
    }
    EXPECT_EQ(log, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace tarvolin
