// Stream control: set_delay, start, stop, skip_to_live.

#include <cmath>
#include <limits>

#include "common/logging.hpp"
#include "server/api/control_api.hpp"
#include "server/controller/stream_controller.hpp"

namespace tarvolin::api {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kMaxDelayMs = 120000;

http::HttpResponse message_reply(const char* message) {
    return http::HttpResponse::json(Json{{"success", true}, {"message", message}});
}

// Awaits a controller operation; its failure becomes the 500 reply and one
// error line.
template <class Operation>
boost::asio::awaitable<http::HttpResponse> act_and_reply(Operation operation, const char* message,
                                                         const char* failure_prefix) {
    std::string error;
    try {
        co_await operation();
        co_return message_reply(message);
    } catch (const std::exception& e) {
        error = e.what();
    }
    logging::get("server")->error("{}{}", failure_prefix, error);
    co_return failure_reply(500, error);
}

}  // namespace

http::HttpResponse failure_reply(int status, const std::string& error) {
    return http::HttpResponse::json(Json{{"success", false}, {"error", error}}, status);
}

std::optional<std::int64_t> ControlApi::delay_from_json(const Json& value) {
    // Unsigned first: is_number_integer() covers both kinds.
    if (value.is_number_unsigned()) {
        // Read as unsigned and compared before the cast: 18446744073709551615 read as signed would
        // become -1 and be clamped to a delay of 0 instead of being refused.
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return std::max<std::int64_t>(0, value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 is the first value without a 64-bit reading.
        if (!std::isfinite(d) || d >= 9223372036854775808.0) return std::nullopt;
        // The sign test comes before the cast, so a huge negative such as -1e300 gives 0 without
        // an out-of-range conversion, which would be undefined. 1500.9 gives 1500 and -0.5 gives
        // 0.
        return d <= 0.0 ? 0 : static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

boost::asio::awaitable<http::HttpResponse> ControlApi::_api_delay_set(const http::HttpRequest& request) {
    try {
        Json data;
        try {
            data = request.json();
        } catch (const http::HttpInvalidJson&) {
            co_return failure_reply(400, "Invalid JSON");
        }
        if (!data.is_object()) throw std::runtime_error("Request body must be a JSON object, not " +
                                                        std::string(data.type_name()));
        const Json value = data.contains("delay_ms") ? data["delay_ms"] : Json(0);
        auto delay_ms = delay_from_json(value);
        if (!delay_ms && !value.is_number()) co_return failure_reply(400, "delay_ms must be a number");
        // The buffer holds 120 s: a longer delay would never be reached.
        if (!delay_ms || *delay_ms > kMaxDelayMs) {
            co_return failure_reply(400, "delay_ms must be between 0 and 120000");
        }
        controller_._change_delay(*delay_ms);
        co_return http::HttpResponse::json(
            Json{{"success", true}, {"delay_ms", *delay_ms}, {"mode", controller_.mode()}});
    } catch (const std::exception& e) {
        logging::get("server")->error("Error setting delay: {}", e.what());
        co_return failure_reply(500, e.what());
    }
}

boost::asio::awaitable<http::HttpResponse> ControlApi::_api_start(const http::HttpRequest&) {
    co_return co_await act_and_reply([this] { return controller_.start(); }, "Stream processing started",
                                     "Error starting: ");
}

boost::asio::awaitable<http::HttpResponse> ControlApi::_api_stop(const http::HttpRequest&) {
    co_return co_await act_and_reply([this] { return controller_.stop(); }, "Stream processing stopped",
                                     "Error stopping: ");
}

boost::asio::awaitable<http::HttpResponse> ControlApi::_api_skip(const http::HttpRequest&) {
    try {
        controller_._goto_live();
        co_return message_reply("Skipped to live");
    } catch (const std::exception& e) {
        logging::get("server")->error("Error skipping to live: {}", e.what());
        co_return failure_reply(500, e.what());
    }
}

}  // namespace tarvolin::api
