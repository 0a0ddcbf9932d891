#include "rtmp_server/relay/relay_replies.hpp"

#include "common/text.hpp"
#include "rtmp_server/wire/amf0.hpp"

namespace tarvolin::relay {

std::optional<std::string> relay_command_name(ByteView body) {
    if (body.size() <= 3 || body[0] != wire::amf0::kString) return std::nullopt;
    const std::size_t n = (static_cast<std::size_t>(body[1]) << 8) | body[2];
    if (n >= body.size() - 3) return std::nullopt;
    return text::decode_utf8_lenient(body.subspan(3, n));
}

bool is_decisive_reply(const std::string& name) {
    return name == "_result" || name == "_error" || name == "onStatus";
}

RelayReply parse_relay_reply(ByteView body) {
    RelayReply reply;
    if (auto name = relay_command_name(body)) reply.name = *name;
    try {
        wire::amf0::Reader reader(body);
        reader.read_string_lenient();
        if (reader.peek_marker() != wire::amf0::kNumber) return reply;
        reply.transaction_id = reader.read_number();
        // The command object (or null), then the reply's own value.
        for (int index = 0; index < 2 && !reader.at_end(); ++index) {
            const auto marker = reader.peek_marker();
            if (marker == wire::amf0::kNull) {
                reader.read_null();
            } else if (marker == wire::amf0::kNumber) {
                reply.number = reader.read_number();
            } else if (marker == wire::amf0::kObject) {
                const wire::amf0::Object info = reader.read_object();
                auto text_of = [&](const char* key) -> std::optional<std::string> {
                    const wire::amf0::Value* v = info.find(key);
                    if (v && v->is_string()) return v->as_string();
                    return std::nullopt;
                };
                if (index == 1 || text_of("level") || text_of("code")) {
                    reply.level = text_of("level");
                    reply.code = text_of("code");
                    reply.description = text_of("description");
                }
            } else {
                break;
            }
        }
    } catch (const std::exception&) {
        // What was read before the malformed part stands.
    }
    return reply;
}

std::string refusal_reason(const RelayReply& reply) {
    if (reply.description && !reply.description->empty()) return text::escape_for_log(*reply.description);
    if (reply.code && !reply.code->empty()) return text::escape_for_log(*reply.code);
    return text::escape_for_log(reply.name);
}

namespace {

constexpr const char* kCheckKey = ". Check the stream key";

}  // namespace

std::string publish_refused_text(const RelayReply& reply) {
    return "The target refused the stream (" + refusal_reason(reply) + ")" + kCheckKey;
}

std::string publish_closed_text() {
    return std::string("The target refused the stream: it closed the connection when asked to publish") + kCheckKey +
           ", and that the server allows publishing with it";
}

std::string explain_connection_error(const std::string& reason) {
    struct Row {
        const char* text;
        const char* meaning;
    };
    static constexpr Row kRows[] = {
        {"Handshake failed",
         ": the server at this address did not answer as an RTMP server. Check the server URL and port, and whether "
         "it takes rtmp:// or rtmps://"},
        {"Connect command failed",
         ": the server refused the application named in the URL (there may be no such application). Check the path "
         "after the host and port in the server URL"},
        {"Connection timed out",
         ": the server did not answer in time. Check the server URL and port, and rtmp:// or rtmps:// (an rtmps:// "
         "address on a plain RTMP port waits like this)"},
    };
    for (const Row& row : kRows) {
        if (reason == row.text) return reason + row.meaning;
    }
    return reason;
}

}  // namespace tarvolin::relay
