#include <functional>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "rtmp_server/wire/amf0.hpp"
#include "rtmp_server/wire/amf0_replies.hpp"
#include "support/hex.hpp"

namespace tarvolin::wire::amf0 {
namespace {

using test::from_hex;
using test::to_hex;
using E = Amf0Encoders;

// A property name is written without a marker, only a two-byte length and its bytes, while its
// value carries one: {"fpad", false} becomes 03, 0004 66706164, 01 00, then the end mark 00 00 09.
// String lengths count bytes, so the single character C3 A9 has length 2.
TEST(Amf0Encoders, ValueBytes) {
    const struct {
        const char* name;
        Bytes bytes;
        const char* expected;
    } cases[] = {
        {"string", E::_amf0_str("live"), "02 0004 6C697665"},
        {"string counts bytes", E::_amf0_str("\xc3\xa9"), "02 0002 C3A9"},
        {"empty string", E::_amf0_str(""), "02 0000"},
        {"one", E::_amf0_num(1), "00 3FF0000000000000"},
        {"thirty-one", E::_amf0_num(31), "00 403F000000000000"},
        {"window", E::_amf0_num(2500000), "00 414312D000000000"},
        {"half", E::_amf0_num(0.5), "00 3FE0000000000000"},
        {"empty object", E::_amf0_obj({}), "03 000009"},
        {"boolean property", E::_amf0_obj({{"fpad", false}}), "03 0004 66706164 0100 000009"},
        {"none property", E::_amf0_obj({{"level", nullptr}}), "03 0005 6C6576656C 05 000009"},
        {"mixed in insertion order",
         E::_amf0_obj({{"z", "a"}, {"a", 1}, {"m", true}}),
         "03 0001 7A 02 0001 61  0001 61 00 3FF0000000000000  0001 6D 0101  000009"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex(c.bytes), to_hex(from_hex(c.expected)));
    }
}

// The length field has two bytes, so 65535 (ff ff) is the largest length it can hold, and 65536
// must be refused instead of wrapping to 0. The limit also holds for property names and for
// strings inside an object.
TEST(Amf0Encoders, StringLimitIs65535BytesAndTheErrorHidesTheText) {
    const std::string fits(65535, 'k');
    const Bytes ok = E::_amf0_str(fits);
    EXPECT_EQ(ok.size(), 3u + 65535u);
    EXPECT_EQ(to_hex(ByteView(ok).first(3)), "02 ff ff");

    const std::string too_long(65536, 'k');
    const struct {
        const char* name;
        // The encoding is wrapped in a function so that it runs inside the try block below; called
        // directly in the table, it would throw while the table is being built.
        std::function<void()> encode;
    } refused[] = {
        {"string", [&] { E::_amf0_str(too_long); }},
        {"property name", [&] { E::_amf0_obj({{too_long, 1}}); }},
        {"property value", [&] { E::_amf0_obj({{"key", too_long}}); }},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        try {
            r.encode();
            ADD_FAILURE() << "encoded";
        } catch (const Amf0Error& e) {
            // The message may give the size, 65536, but must not contain any run of the text
            // itself.
            EXPECT_EQ(std::string(e.what()).find("kkkk"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("65536"), std::string::npos) << e.what();
        }
    }
}

// Replacing "a" changes its value from a number to a string, yet it stays ahead of "b"; only the
// new name "c" goes to the end.
TEST(Amf0Object, SettingAnExistingNameKeepsItsPlace) {
    Object obj{{"a", 1}, {"b", 2}};
    obj.set("a", "x");
    obj.set("c", 3);
    EXPECT_EQ(to_hex(E::_amf0_obj(obj)),
              to_hex(from_hex("03 0001 61 02 0001 78  0001 62 00 4000000000000000  0001 63 00 4008000000000000 "
                              "000009")));
    // This is an ASSERT because the next line dereferences the pointer; find returns null for a
    // name that isn't there.
    ASSERT_NE(obj.find("b"), nullptr);
    EXPECT_EQ(obj.find("b")->as_number(), 2.0);
    EXPECT_EQ(obj.find("missing"), nullptr);
}

TEST(Amf0Replies, CreateStreamResult) {
    EXPECT_EQ(to_hex(result_body(4, std::nullopt, 1)),
              to_hex(from_hex("02 00 07 5F 72 65 73 75 6C 74 00 40 10 00 00 00 00 00 00 05 00 3F F0 00 00 00 00 "
                              "00 00")));
}

// An empty Object given as props is sent as the single null byte 05, unlike _amf0_obj({}), which
// writes 03 00 00 09.
TEST(Amf0Replies, EmptyPropsAndNoneInfoAreNull) {
    const Bytes with_none = result_body(2, std::nullopt, nullptr);
    EXPECT_EQ(result_body(2, Object{}, nullptr), with_none);
    EXPECT_EQ(to_hex(with_none), to_hex(from_hex("02 0007 5F726573756C74 00 4000000000000000 05 05")));
}

TEST(Amf0Replies, ConnectResultCarriesBothObjects) {
    const Object props{{"fmsVer", "FMS/3,5,7,7009"}, {"capabilities", 31}, {"mode", 1}};
    const Object info{{"level", "status"},
                      {"code", "NetConnection.Connect.Success"},
                      {"description", "Connection succeeded."},
                      {"objectEncoding", 0}};
    // The expected body is joined from encoder output that ValueBytes pins separately, so this
    // test is about which parts appear and in what order.
    Bytes expected = E::_amf0_str("_result");
    for (const Bytes& part : {E::_amf0_num(1), E::_amf0_obj(props), E::_amf0_obj(info)})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(result_body(1, props, info), expected);
}

TEST(Amf0Replies, PublishStartStatus) {
    const Bytes body = status_body(
        {{"level", "status"}, {"code", "NetStream.Publish.Start"}, {"description", "Publishing started."}});
    // The size adds up as 11 for "onStatus", 9 for the number 0, 1 for null and 87 for the object:
    // 1 + 16 + 32 + 35 + 3.
    EXPECT_EQ(body.size(), 108u);
    EXPECT_EQ(to_hex(body),
              to_hex(from_hex(
                  "02 00 08 6F 6E 53 74 61 74 75 73 00 00 00 00 00 00 00 00 00 05 03 00 05 6C 65 76 65 6C 02 00 "
                  "06 73 74 61 74 75 73 00 04 63 6F 64 65 02 00 17 4E 65 74 53 74 72 65 61 6D 2E 50 75 62 6C 69 "
                  "73 68 2E 53 74 61 72 74 00 0B 64 65 73 63 72 69 70 74 69 6F 6E 02 00 13 50 75 62 6C 69 73 68 "
                  "69 6E 67 20 73 74 61 72 74 65 64 2E 00 00 09")));
}

TEST(Amf0Reader, ReadsBackACommandBody) {
    Bytes body = E::_amf0_str("publish");
    for (const Bytes& part : {E::_amf0_num(5), Bytes{kNull}, E::_amf0_str("key\xc3\xa9"),
                              E::_amf0_obj({{"a", true}, {"b", "s"}, {"c", 2.5}, {"d", nullptr}})})
        body.insert(body.end(), part.begin(), part.end());
    Reader r(body);
    EXPECT_EQ(r.read_string_strict(), "publish");
    EXPECT_EQ(r.read_number(), 5.0);
    r.read_null();
    // Peeking leaves the position alone, so the string is still there for the next read. At the
    // end of the body, peeking gives nullopt instead of throwing.
    EXPECT_EQ(r.peek_marker(), kString);
    EXPECT_EQ(r.read_string_strict(), "key\xc3\xa9");
    const Object obj = r.read_object();
    EXPECT_EQ(obj, (Object{{"a", true}, {"b", "s"}, {"c", 2.5}, {"d", nullptr}}));
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.peek_marker(), std::nullopt);
}

// Each row breaks a different rule. The last one is complete and well formed, but read_object
// refuses a property that is itself an object. In the row before it the property is whole and only
// the end mark is missing.
TEST(Amf0Reader, RefusesTruncatedAndMismatchedInput) {
    const struct {
        const char* name;
        const char* hex;
        std::function<void(Reader&)> read;
    } cases[] = {
        {"short number", "00 3FF000", [](Reader& r) { r.read_number(); }},
        {"string runs past end", "02 0005 6162", [](Reader& r) { r.read_string_lenient(); }},
        {"no length", "02 00", [](Reader& r) { r.read_string_bytes(); }},
        {"wrong marker", "05", [](Reader& r) { r.read_boolean(); }},
        {"empty", "", [](Reader& r) { r.read_null(); }},
        {"object without end", "03 0001 61 0101", [](Reader& r) { r.read_object(); }},
        {"nested object", "03 0001 61 03 000009 000009", [](Reader& r) { r.read_object(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = from_hex(c.hex);
        Reader r(bytes);
        EXPECT_THROW(c.read(r), Amf0Error);
    }
}

// A read moves the position, so each variant gets its own Reader over the same bytes. The lenient
// read drops the FF and returns "ab"; the strict one throws text::Utf8Error.
TEST(Amf0Reader, StrictAndLenientStrings) {
    const Bytes bytes = from_hex("02 0003 61FF62");
    Reader lenient(bytes);
    EXPECT_EQ(lenient.read_string_lenient(), "ab");
    Reader strict(bytes);
    EXPECT_THROW(strict.read_string_strict(), text::Utf8Error);
}

}  // namespace
}  // namespace tarvolin::wire::amf0
