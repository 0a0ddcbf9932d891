#pragma once
// Which medium a message of a stream is, from intake to the wire: the one word
// the delay buffer's frames, the controller's send queue and the relay's
// writer all use.

#include <cstdint>

namespace tarvolin {

enum class Medium : std::uint8_t {
    video,
    audio,
    data,  // an AMF0 data message (type 18) that travels with the media, on the audio's timeline
};

// "video", "audio" or "data", as the log lines name them.
constexpr const char* medium_name(Medium medium) {
    switch (medium) {
        case Medium::video: return "video";
        case Medium::audio: return "audio";
        case Medium::data: return "data";
    }
    return "data";
}

}  // namespace tarvolin
