#pragma once
// Which way up a stream is, the RTMP message stream id that follows from it,
// and the per-orientation path of a multistreaming service's URL.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvolin::controller {

// "horizontal" when wider than high, else "vertical"; nullopt unless both
// sides are known and non-zero.
std::optional<std::string> orientation_from_size(std::optional<int> width, std::optional<int> height);

// By the stream's position among the buffers: "horizontal", "vertical", then
// "stream_<position>".
std::string orientation_from_position(std::size_t position);

// 1 horizontal, 2 vertical, otherwise position + 1.
int message_stream_id_for(std::string_view orientation, std::size_t position);

// The first matching rewrite rule of the orientation, or nullopt when none
// applies (other orientations never rewrite).
std::optional<std::string> rewrite_url_for_orientation(std::string_view url, std::string_view orientation);

}  // namespace tarvolin::controller
