// RelayForwarder behind the controller's RelayLink face.

#include <boost/asio/io_context.hpp>

#include "rtmp_server/relay/relay_forwarder.hpp"
#include "rtmp_server/relay/relay_progress.hpp"
#include "server/controller/relay_link.hpp"

namespace tarvolin::controller {
namespace {

class RelayForwarderLink final : public RelayLink {
public:
    RelayForwarderLink(boost::asio::io_context& io, const RelayEndpoint& target, relay::RelayOptions options)
        : relay_(std::make_shared<relay::RelayForwarder>(io.get_executor(), target.server_url, target.broadcast_key,
                                                         static_cast<std::uint32_t>(target.stream_id),
                                                         std::move(options))) {}

    boost::asio::awaitable<bool> connect() override { return relay_->connect(); }
    boost::asio::awaitable<bool> reconnect() override { return relay_->reconnect(); }
    boost::asio::awaitable<void> disconnect() override { return relay_->disconnect(); }
    boost::asio::awaitable<bool> send_video(SharedBytes data, std::uint32_t timestamp) override {
        return relay_->send_video(std::move(data), timestamp);
    }
    boost::asio::awaitable<bool> send_audio(SharedBytes data, std::uint32_t timestamp) override {
        return relay_->send_audio(std::move(data), timestamp);
    }
    boost::asio::awaitable<bool> send_metadata(SharedBytes data) override {
        return relay_->send_metadata(std::move(data));
    }
    boost::asio::awaitable<bool> send_data(SharedBytes data, std::uint32_t timestamp) override {
        return relay_->send_data(std::move(data), timestamp);
    }
    boost::asio::awaitable<std::size_t> send_media(std::vector<relay::RelayMedia> messages) override {
        return relay_->send_media(std::move(messages));
    }
    std::optional<std::size_t> send_media_now(std::vector<relay::RelayMedia>& messages) override {
        return relay_->send_media_now(messages);
    }
    bool is_connected() const override { return relay_->is_connected(); }
    bool is_reconnecting() const override { return relay_->is_reconnecting(); }
    int reconnect_attempts() const override { return relay_->reconnect_attempts(); }
    std::optional<std::string> last_connection_error() const override { return relay_->last_connection_error(); }
    wire::ConnectionStats stats() const override { return relay_->stats; }
    std::optional<Clock::SteadyTime> next_attempt_at() const override { return relay_->next_attempt_at(); }
    std::optional<std::string> stall_reason() const override {
        const std::optional<double> stalled = relay_->stalled_for();
        return stalled ? std::optional<std::string>(relay::stall_text(*stalled)) : std::nullopt;
    }

private:
    std::shared_ptr<relay::RelayForwarder> relay_;
};

}  // namespace

RelayFactory relay_forwarder_factory(relay::RelaySleep sleep, const Clock* clock) {
    return [sleep = std::move(sleep), clock](boost::asio::io_context& io,
                                             const RelayEndpoint& target) -> std::shared_ptr<RelayLink> {
        relay::RelayOptions options;
        options.sleep = sleep;
        options.clock = clock;
        return std::make_shared<RelayForwarderLink>(io, target, std::move(options));
    };
}

}  // namespace tarvolin::controller
