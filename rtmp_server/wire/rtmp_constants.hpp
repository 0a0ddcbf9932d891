#pragma once
// RTMP numbers shared by the ingest connection and the relay client. Both
// classes derive from RtmpConstants so each exposes the same names
// (IngestConnection::MSG_VIDEO, RelayForwarder::RTMP_CHUNK_SIZE) from this one
// definition. Constants only: any thread, no state, nothing throws.

#include <cstddef>
#include <cstdint>

namespace tarvolin::wire {

struct RtmpConstants {
    // Chunk size both sides announce with Set Chunk Size and then write with.
    static constexpr std::uint32_t RTMP_CHUNK_SIZE = 4096;
    // Size of C1, C2, S1 and S2.
    static constexpr std::size_t RTMP_HANDSHAKE_SIZE = 1536;

    static constexpr std::uint8_t MSG_SET_CHUNK_SIZE = 1;
    static constexpr std::uint8_t MSG_ABORT = 2;
    static constexpr std::uint8_t MSG_ACK = 3;
    static constexpr std::uint8_t MSG_USER_CONTROL = 4;
    static constexpr std::uint8_t MSG_WINDOW_ACK_SIZE = 5;
    static constexpr std::uint8_t MSG_SET_PEER_BW = 6;
    static constexpr std::uint8_t MSG_AUDIO = 8;
    static constexpr std::uint8_t MSG_VIDEO = 9;
    static constexpr std::uint8_t MSG_DATA_AMF3 = 15;
    static constexpr std::uint8_t MSG_SHARED_OBJ_AMF3 = 16;
    static constexpr std::uint8_t MSG_COMMAND_AMF3 = 17;
    static constexpr std::uint8_t MSG_DATA_AMF0 = 18;
    static constexpr std::uint8_t MSG_SHARED_OBJ_AMF0 = 19;
    static constexpr std::uint8_t MSG_COMMAND_AMF0 = 20;
    static constexpr std::uint8_t MSG_AGGREGATE = 22;
};

// Chunk size of both directions right after the handshake.
inline constexpr std::uint32_t kInitialChunkSize = 128;
// Largest chunk size a Set Chunk Size may carry (31 bits).
inline constexpr std::uint32_t kMaxChunkSize = 0x7FFFFFFF;
// Largest message length the 24-bit field holds.
inline constexpr std::uint32_t kMaxMessageLength = 0xFFFFFF;
// A 3-byte timestamp or delta of this value announces the 4-byte extension.
inline constexpr std::uint32_t kExtendedTimestampMarker = 0xFFFFFF;
// User Control event written by the ingest side.
inline constexpr std::uint16_t kUserControlStreamBegin = 0;
// Set Peer Bandwidth limit type "dynamic".
inline constexpr std::uint8_t kPeerBandwidthDynamic = 2;
// Window and bandwidth the ingest side announces.
inline constexpr std::uint32_t kDefaultWindowAckSize = 2500000;

}  // namespace tarvolin::wire
