#include "rtmp_server/wire/amf0_replies.hpp"

namespace tarvolin::wire::amf0 {

Bytes result_body(double txn_id, const std::optional<Object>& props, const ResultInfo& info) {
    Bytes out;
    append_string(out, "_result");
    append_number(out, txn_id);
    if (props && !props->empty()) {
        append_object(out, *props);
    } else {
        append_null(out);
    }
    // Each accessor returns a null pointer unless that type is held, so an info without a value
    // reaches the last branch.
    if (const Object* obj = info.object()) {
        append_object(out, *obj);
    } else if (const double* n = info.number()) {
        append_number(out, *n);
    } else {
        append_null(out);
    }
    return out;
}

Bytes status_body(const Object& info) {
    Bytes out;
    append_string(out, "onStatus");
    append_number(out, 0);
    append_null(out);
    append_object(out, info);
    return out;
}

}  // namespace tarvolin::wire::amf0
