#pragma once
// What the relay reads out of the commands its target sends. Any thread, no
// state; RelayReply is a plain value that owns its texts. Nothing here throws.

#include <optional>
#include <string>

#include "common/bytes.hpp"

namespace tarvolin::relay {

// The command name: an AMF0 string at the start of a body with at least one
// byte after it; malformed UTF-8 is left out. None when the body does not
// start that way.
std::optional<std::string> relay_command_name(ByteView body);

// Whether the name ends a reply wait.
bool is_decisive_reply(const std::string& name);

struct RelayReply {
    std::string name;
    std::optional<double> transaction_id;
    // From the information object (onStatus, _error).
    std::optional<std::string> level;
    std::optional<std::string> code;
    std::optional<std::string> description;
    // A number after the command object (createStream's stream id).
    std::optional<double> number;
};

// Reads as much of a reply as is well formed; never throws.
RelayReply parse_relay_reply(ByteView body);

// The reason a refusing reply gives: its description, else its code, else
// the command name.
std::string refusal_reason(const RelayReply& reply);

// Why a publish was refused, for last_connection_error: the target's own
// reason (refusal_reason) or, when it closed the connection without an
// answer, that; both tell the streamer to check the stream key.
std::string publish_refused_text(const RelayReply& reply);
std::string publish_closed_text();

// A failure text as the streamer reads it: the texts that name only the step
// that failed ("Handshake failed", "Connect command failed", "Connection
// timed out") get what they mean and what to check after them; any other
// text comes back as it is.
std::string explain_connection_error(const std::string& reason);

}  // namespace tarvolin::relay
