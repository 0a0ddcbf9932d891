#pragma once
// Bodies of the ingest connection's command replies, built whole before
// anything is written: the connection's _send_amf0_result and
// _send_amf0_status only send them (type 20, MSG_COMMAND_AMF0). Plain
// values, no threads; encoding throws Amf0Error for a text AMF0 cannot carry.

#include <optional>
#include <variant>

#include "common/bytes.hpp"
#include "rtmp_server/wire/amf0.hpp"

namespace tarvolin::wire::amf0 {

// The fourth value of a _result: an information object, a number, or none.
class ResultInfo {
public:
    ResultInfo() = default;                // none -> null
    ResultInfo(std::nullptr_t) {}
    ResultInfo(Object info) : v_(std::move(info)) {}
    template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
    ResultInfo(T n) : v_(static_cast<double>(n)) {}

    const Object* object() const { return std::get_if<Object>(&v_); }
    const double* number() const { return std::get_if<double>(&v_); }

private:
    std::variant<std::monostate, Object, double> v_;
};

// "_result", the transaction id, the object of `props` (null when none or
// empty), then `info` as an object, a number or null. Sent on message stream 0.
Bytes result_body(double txn_id, const std::optional<Object>& props, const ResultInfo& info);

// "onStatus", 0, null, the object of `info`. Sent on the caller's message
// stream (1 for publish and play).
Bytes status_body(const Object& info);

}  // namespace tarvolin::wire::amf0
