#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "rtmp_server/wire/amf0_command.hpp"
#include "support/hex.hpp"

namespace tarvolin::wire::amf0 {
namespace {

using test::from_hex;
using test::to_hex;

// "publish" as an AMF0 string: the name most cases start with.
constexpr const char* kPublish = "02 0007 7075626C697368";

// A name comes back only if the marker is 02 and the whole declared length is present: length 8
// over 7 bytes gives nullopt, while length 0 gives a name that is present but empty. C3 28 is not
// valid UTF-8 and still comes back unchanged.
TEST(Amf0CommandName, Cases) {
    const struct {
        const char* name;
        const char* body;
        std::optional<const char*> expected;  // the name's bytes in hex
    } cases[] = {
        {"empty body", "", std::nullopt},
        {"two bytes", "02 00", std::nullopt},
        {"not a string", "00 0007 7075626C697368", std::nullopt},
        {"length past the end", "02 0008 7075626C697368", std::nullopt},
        {"exact", kPublish, "7075626C697368"},
        {"values behind it", "02 0007 7075626C697368 00 4000000000000000", "7075626C697368"},
        {"empty name", "02 0000", ""},
        {"bytes kept as sent", "02 0002 C328", "C328"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is a view whose bytes are read after the call, so the body has to stay a
        // named variable.
        const Bytes body = from_hex(c.body);
        const std::optional<ByteView> got = read_command_name(body);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        // The expected hex goes through from_hex and to_hex as well, so spacing and letter case in
        // the table don't matter.
        if (got) EXPECT_EQ(to_hex(Bytes(got->begin(), got->end())), to_hex(from_hex(*c.expected)));
    }
}

TEST(Amf0TransactionId, Cases) {
    const struct {
        const char* name;
        std::string after;  // the bytes after the name, in hex
        double expected;
    } cases[] = {
        {"two", "00 4000000000000000", 2},
        {"fraction truncated", "00 400C000000000000", 3},           // 3.5
        {"negative truncated towards zero", "00 C00C000000000000", -3},  // -3.5
        {"zero", "00 0000000000000000", 0},
        {"missing", "", 0},
        {"number cut short", "00 40000000000000", 0},
        {"null", "05", 0},
        {"string", "02 0001 31", 0},
        {"just below the limit", "00 433FF973CAFA7FFF", 8999999999999999.0},
        {"values behind it", "00 4008000000000000 05", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes body = from_hex(std::string(kPublish) + c.after);
        // The 10 is the size of kPublish, 1 marker byte + 2 length bytes + 7 letters, so reading
        // starts at the first byte of c.after. Another name would need another offset.
        EXPECT_EQ(read_transaction_id(body, 10), c.expected);
    }
}

// Doubles of this size are exactly 1 apart, so the refused 9000000000000000 is the direct
// neighbour of the 8999999999999999 accepted above. The limit itself is refused with either sign.
TEST(Amf0TransactionId, UnusableNumbersThrow) {
    const struct {
        const char* name;
        const char* after;
        const char* message;
    } cases[] = {
        {"the limit", "00 433FF973CAFA8000", "transaction id 9000000000000000.0 is not a usable number"},
        {"minus the limit", "00 C33FF973CAFA8000", "transaction id -9000000000000000.0 is not a usable number"},
        {"infinity", "00 7FF0000000000000", "transaction id inf is not a usable number"},
        {"minus infinity", "00 FFF0000000000000", "transaction id -inf is not a usable number"},
        {"not a number", "00 7FF8000000000000", "transaction id nan is not a usable number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes body = from_hex(std::string(kPublish) + c.after);
        // EXPECT_THROW would not show the message, so the exception is caught by hand, and
        // ADD_FAILURE covers a call that returns normally.
        try {
            read_transaction_id(body, 10);
            ADD_FAILURE() << "no exception";
        } catch (const std::domain_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The name is found by position, not by type: a number, null or boolean in fourth place gives
// nullopt even if a string follows. An object counts as one value up to its 00 00 09. The unknown
// marker 0A is passed over as a single byte and does not use up a place.
TEST(Amf0PublishingName, Cases) {
    // After "publish": the transaction id 5, then null.
    const std::string head = std::string(kPublish) + "00 4014000000000000 05";
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> expected;
    } cases[] = {
        {"name and type", head + "02 0003 6B6579 02 0004 6C697665", "key"},
        {"name only", head + "02 0003 6B6579", "key"},
        {"empty name", head + "02 0000", ""},
        {"no fourth value", head, std::nullopt},
        {"fourth value a number", head + "00 3FF0000000000000 02 0003 6B6579", std::nullopt},
        {"fourth value null", head + "05 02 0003 6B6579", std::nullopt},
        {"fourth value a boolean", head + "01 01 02 0003 6B6579", std::nullopt},
        {"name cut short", head + "02 0004 6B6579", std::nullopt},
        {"length cut short", head + "02 00", std::nullopt},
        {"malformed UTF-8 left out", head + "02 0004 6B FF 6579", "key"},
        {"unknown marker skipped", head + "0A 02 0003 6B6579", "key"},
        {"boolean stepped over", std::string(kPublish) + "01 00 05 02 0003 6B6579", "key"},
        {"object stepped over to its end", std::string(kPublish) + "03 0001 61 02 0001 62 000009 05 02 0003 6B6579",
         "key"},
        {"object without an end", std::string(kPublish) + "03 0001 61 05 05 02 0003 6B6579", std::nullopt},
        {"number cut short ends the walk", std::string(kPublish) + "00 40", std::nullopt},
        {"empty body", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_publishing_name(from_hex(c.body)), c.expected);
    }
}

}  // namespace
}  // namespace tarvolin::wire::amf0
