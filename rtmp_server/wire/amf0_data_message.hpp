#pragma once
// What an AMF0 data message (type 18) is, by its handler name: the first
// string of the body, or the second when the first is "@setDataFrame" (the
// publisher asks the server to keep the message for later viewers).

#include "common/bytes.hpp"

namespace tarvolin::wire::amf0 {

enum class DataMessageKind {
    metadata,                 // onMetaData: the stream's properties
    expect_additional_media,  // onExpectAdditionalMedia: a second audio track (the VOD track) follows
    additional_media,         // additionalMedia: one frame of that track
    other,                    // anything else (cue points, captions, unknown or unreadable names)
};

DataMessageKind classify_data_message(ByteView body);

}  // namespace tarvolin::wire::amf0
