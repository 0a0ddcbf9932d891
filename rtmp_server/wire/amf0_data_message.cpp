#include "rtmp_server/wire/amf0_data_message.hpp"

#include <string_view>

#include "rtmp_server/wire/amf0_command.hpp"

namespace tarvolin::wire::amf0 {
namespace {

std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

DataMessageKind classify_data_message(ByteView body) {
    auto name = read_command_name(body);
    // A returned name guarantees that the body holds 3 + size bytes, so subspan stays in range; an
    // empty remainder gives no name and thus other.
    if (name && as_text(*name) == "@setDataFrame") name = read_command_name(body.subspan(3 + name->size()));
    if (!name) return DataMessageKind::other;
    const std::string_view handler = as_text(*name);
    if (handler == "onMetaData") return DataMessageKind::metadata;
    if (handler == "onExpectAdditionalMedia") return DataMessageKind::expect_additional_media;
    if (handler == "additionalMedia") return DataMessageKind::additional_media;
    return DataMessageKind::other;
}

}  // namespace tarvolin::wire::amf0
