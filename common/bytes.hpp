#pragma once
// The byte types shared by every module. A frame's payload is reassembled once
// into a Bytes vector and then travels as SharedBytes, never copied again.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tarvolin {

using Byte = std::uint8_t;
using Bytes = std::vector<Byte>;
using ByteView = std::span<const Byte>;
using SharedBytes = std::shared_ptr<const Bytes>;

inline SharedBytes share_bytes(Bytes bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const Byte*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tarvolin
