// RelayLink's default gathered send: one message after the other.

#include "server/controller/relay_link.hpp"

namespace tarvolin::controller {

boost::asio::awaitable<std::size_t> RelayLink::send_media(std::vector<relay::RelayMedia> messages) {
    std::size_t sent = 0;
    for (relay::RelayMedia& message : messages) {
        const auto timestamp = static_cast<std::uint32_t>(message.timestamp);
        // Plain statements: g++ 12 runs both sides of a conditional that
        // holds a co_await.
        bool ok = false;
        switch (message.medium) {
            case Medium::video: ok = co_await send_video(std::move(message.data), timestamp); break;
            case Medium::audio: ok = co_await send_audio(std::move(message.data), timestamp); break;
            case Medium::data: ok = co_await send_data(std::move(message.data), timestamp); break;
        }
        if (!ok) break;
        ++sent;
    }
    co_return sent;
}

}  // namespace tarvolin::controller
