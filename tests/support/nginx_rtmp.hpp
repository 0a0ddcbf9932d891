#pragma once
// Real RTMP targets for end-to-end tests: nginx with its RTMP module on a free
// loopback port (application "live" records every stream, application "app"
// only relays, application "closed" refuses every publish), optionally behind a TLS front (stunnel) whose certificate is
// signed by a certificate authority made at test time.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace tarvolin::testing {

// A private certificate authority and one server certificate it signed, for
// the names "localhost" and 127.0.0.1. Made with the openssl command.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::filesystem::path& dir);
    const std::filesystem::path& ca_file() const { return ca_cert_; }      // PEM, to trust
    const std::filesystem::path& cert_file() const { return server_cert_; }
    const std::filesystem::path& key_file() const { return server_key_; }

private:
    std::filesystem::path ca_cert_, server_cert_, server_key_;
};

// stunnel terminating TLS on 127.0.0.1:port() and forwarding plain TCP to
// 127.0.0.1:target_port.
class TlsFront {
public:
    TlsFront(unsigned short target_port, const TestCertificateAuthority& ca, const std::filesystem::path& dir);
    ~TlsFront();
    unsigned short port() const { return port_; }

private:
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

class NginxRtmp {
public:
    struct Options {
        bool tls = false;  // also start a TLS front with a test CA
    };

    // Whether nginx and its RTMP module (and stunnel, openssl for TLS) exist.
    static bool available(bool tls = false);

    NginxRtmp();
    explicit NginxRtmp(Options options);
    ~NginxRtmp();
    NginxRtmp(const NginxRtmp&) = delete;
    NginxRtmp& operator=(const NginxRtmp&) = delete;

    unsigned short port() const { return port_; }
    unsigned short tls_port() const;  // 0 without TLS
    // "rtmp://127.0.0.1:PORT/APP" and "rtmps://127.0.0.1:TLSPORT/APP".
    std::string url(const std::string& app = "live") const;
    std::string tls_url(const std::string& app = "live") const;
    // The CA file that verifies the TLS front (empty without TLS).
    std::filesystem::path ca_file() const;

    std::filesystem::path record_dir() const { return dir_.path() / "rec"; }
    // Where application "live" records a stream published under that name
    // (complete once the publisher has left).
    std::filesystem::path recording_path(const std::string& stream_name) const;
    // Polls until the recording exists and has stopped growing.
    bool wait_for_recording(const std::string& stream_name, std::chrono::milliseconds timeout) const;

    // Kills nginx at once (SIGKILL), as a crashed target; start() brings it
    // back on the same port.
    void kill();
    void start();
    // Stops nginx without closing anything (SIGSTOP), as a frozen target;
    // thaw() lets it go on.
    void freeze();
    void thaw();
    bool running() const;
    std::string error_log() const;

private:
    void write_config();
    // Starts nginx on port_; false when it did not come to listen there itself.
    bool launch();

    Options options_;
    TempDir dir_;
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::optional<TestCertificateAuthority> ca_;
    std::unique_ptr<TlsFront> tls_;
};

}  // namespace tarvolin::testing
