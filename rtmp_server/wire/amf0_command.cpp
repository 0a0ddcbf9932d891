#include "rtmp_server/wire/amf0_command.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "common/text.hpp"
#include "rtmp_server/wire/amf0.hpp"
#include "rtmp_server/wire/byte_order.hpp"

namespace tarvolin::wire::amf0 {

std::optional<ByteView> read_command_name(ByteView body) {
    if (body.size() < 3 || body[0] != kString) return std::nullopt;
    const std::size_t name_length = get_be16(body.data() + 1);
    if (body.size() < 3 + name_length) return std::nullopt;
    return body.subspan(3, name_length);
}

double read_transaction_id(ByteView body, std::size_t after_name) {
    if (after_name + 9 > body.size() || body[after_name] != kNumber) return 0;
    const double value = get_be_double(body.data() + after_name + 1);
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e15) {
        throw std::domain_error(fmt::format("transaction id {} is not a usable number", text::format_number(value)));
    }
    return std::trunc(value);
}

std::optional<std::string> read_publishing_name(ByteView body) {
    std::size_t offset = 0;
    int count = 0;
    while (offset < body.size() && count < 4) {
        switch (body[offset]) {
            case kString: {
                offset += 1;
                if (body.size() - offset < 2) return std::nullopt;
                const std::size_t length = get_be16(body.data() + offset);
                offset += 2;
                if (length > body.size() - offset) return std::nullopt;
                const ByteView text = body.subspan(offset, length);
                offset += length;
                if (++count == 4) return text::decode_utf8_lenient(text);
                break;
            }
            case kNumber:
                offset += 9;
                ++count;
                break;
            case kNull:
                offset += 1;
                ++count;
                break;
            case kBoolean:
                offset += 2;
                ++count;
                break;
            case kObject:
                offset = skip_to_object_end(body, offset);
                ++count;
                break;
            default:
                offset += 1;
                break;
        }
    }
    return std::nullopt;
}

}  // namespace tarvolin::wire::amf0
