#pragma once
// Readers of the values in an AMF0 command message (type 20) that the ingest
// connection acts on: the command name, the transaction id behind it and the
// publishing name of publish. They see only the message body.

#include <cstddef>
#include <optional>
#include <string>

#include "common/bytes.hpp"

namespace tarvolin::wire::amf0 {

// The command name's bytes, when the body starts with a whole AMF0 string
// (02, 16-bit length, the bytes); none otherwise.
std::optional<ByteView> read_command_name(ByteView body);

// The transaction id after the command name: a number truncated towards zero,
// 0 when the next value is not a number or is missing. std::domain_error for
// a number that is not finite or not below 9e15 in magnitude.
double read_transaction_id(ByteView body, std::size_t after_name);

// The fourth AMF0 value of publish when it is a string: the publishing name.
// The walk steps over values by marker only, as publishers send them.
std::optional<std::string> read_publishing_name(ByteView body);

}  // namespace tarvolin::wire::amf0
