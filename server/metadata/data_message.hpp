#pragma once
// The kinds of a publisher's data messages, for the layers above the wire:
// only onMetaData is the stream's metadata; the VOD track's messages and any
// other data message are part of the stream's content.

#include "rtmp_server/wire/amf0_data_message.hpp"

namespace tarvolin::metadata {

using wire::amf0::classify_data_message;
using wire::amf0::DataMessageKind;

}  // namespace tarvolin::metadata
