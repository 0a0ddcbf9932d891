#pragma once
// The reasons the relay gives (log and last_connection_error) when an
// rtmps:// target fails its TLS: the same texts from OpenSSL on Linux and
// from SChannel on Windows, so the tests of both builds hold them.

namespace tarvolin::test {

// Self-signed, unknown authority, another host name, expired.
inline constexpr const char* kTlsNotVerified = "certificate verify failed (SSL routines)";
// The port answers with something that is no TLS (a plain RTMP server).
inline constexpr const char* kTlsNotTls = "wrong version number (SSL routines)";
// The target closes the connection in the middle of the handshake.
inline constexpr const char* kTlsClosedInHandshake = "stream truncated";

}  // namespace tarvolin::test
