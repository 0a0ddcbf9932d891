// Feeds arbitrary bytes to the AMF0 command readers, as a publisher's
// command message body. Besides memory safety: the readers throw nothing but
// the transaction id's std::domain_error, a transaction id read is a whole
// number below 9e15 in magnitude, and a publishing name is valid UTF-8.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/text.hpp"
#include "rtmp_server/wire/amf0_command.hpp"

using namespace tarvolin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView body(data, size);
    if (const std::optional<ByteView> name = wire::amf0::read_command_name(body)) {
        if (name->data() != data + 3 || 3 + name->size() > size) std::abort();
        try {
            const double txn_id = wire::amf0::read_transaction_id(body, 3 + name->size());
            if (!std::isfinite(txn_id) || std::trunc(txn_id) != txn_id || std::fabs(txn_id) >= 9.0e15) std::abort();
        } catch (const std::domain_error&) {
        }
    }
    if (const std::optional<std::string> publishing_name = wire::amf0::read_publishing_name(body)) {
        try {
            (void)text::decode_utf8_strict(ByteView(reinterpret_cast<const Byte*>(publishing_name->data()),
                                                    publishing_name->size()));
        } catch (const std::exception&) {
            std::abort();
        }
    }
    return 0;
}
