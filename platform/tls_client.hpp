#pragma once
// A TLS client over the platform's own TLS (SChannel on Windows) as a
// bytes-in, bytes-out engine: the caller moves bytes between it and a
// socket, so it is tested without one. TLS 1.2 or newer, SNI with the host,
// the server's certificate checked against the system's roots (or the given
// authorities) and the host name with the system's chain and SSL policy.
//
// Windows builds only: the Linux relay uses OpenSSL through Asio.
// One thread at a time. Owns the credentials, the security context and its
// buffers. receive() and write() throw TlsClientError.

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvolin::platform {

enum class TlsFailure {
    not_trusted = 1,      // chain, root, validity or host name refused
    closed_in_handshake,  // the stream ended before the handshake finished
    not_tls,              // the peer's first bytes are no TLS record
    old_protocol,         // the peer agreed only to a version below TLS 1.2
    failed,               // any other handshake or record failure
};

class TlsClientError : public std::runtime_error {
public:
    TlsClientError(TlsFailure kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    TlsFailure kind() const { return kind_; }

private:
    TlsFailure kind_;
};

class TlsClient {
public:
    // `host`: sent as SNI and required in the certificate. `trusted_pem`:
    // PEM certificates trusted instead of the system's roots; empty: the
    // system's store. The first handshake bytes are ready in output().
    TlsClient(std::string host, const std::string& trusted_pem);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Bytes received from the peer, split anywhere. Drives the handshake
    // (verifying the certificate when it completes), renegotiations and
    // decryption.
    void receive(std::span<const std::uint8_t> bytes);
    // The peer's stream ended; throws closed_in_handshake during the first
    // handshake.
    void peer_ended() const;

    bool handshake_done() const;
    // True once the peer sent close_notify.
    bool peer_closed() const;

    // Decrypted application data: moves up to out.size() bytes, returns how many.
    std::size_t read(std::span<std::uint8_t> out);
    std::size_t readable() const;

    // Encrypts application data into output(), in records of the largest
    // size the session allows; held back while a renegotiation runs.
    void write(std::span<const std::uint8_t> bytes);

    // Bytes to send to the peer, in order; the caller sends and clears them.
    std::vector<std::uint8_t>& output();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvolin::platform
