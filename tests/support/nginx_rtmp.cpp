#include "support/nginx_rtmp.hpp"

#include <signal.h>

#include <stdexcept>
#include <thread>

namespace tarvolin::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

void run_openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_program(argv, 60s);
    if (result.status != 0) throw std::runtime_error("openssl failed: " + result.err);
}

}  // namespace

// The steps depend on each other's files: the self-signed authority first, then the server's key
// and signing request, then the certificate signed by the authority. All files stay in `dir`,
// which must outlive their users.
TestCertificateAuthority::TestCertificateAuthority(const fs::path& dir)
    : ca_cert_(dir / "ca.pem"), server_cert_(dir / "server.pem"), server_key_(dir / "server.key") {
    const fs::path ca_key = dir / "ca.key";
    const fs::path csr = dir / "server.csr";
    const fs::path ext = dir / "server.ext";
    // -nodes leaves the key without a passphrase, so that no step stops to ask for one.
    run_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2", "-subj",
                 "/CN=Tarvolin Test CA", "-keyout", ca_key.string(), "-out", ca_cert_.string()});
    run_openssl({"req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/CN=localhost", "-keyout",
                 server_key_.string(), "-out", csr.string()});
    write_file(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                    "basicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n");
    run_openssl({"x509", "-req", "-in", csr.string(), "-CA", ca_cert_.string(), "-CAkey", ca_key.string(),
                 "-CAcreateserial", "-days", "2", "-sha256", "-extfile", ext.string(), "-out", server_cert_.string()});
}

TlsFront::TlsFront(unsigned short target_port, const TestCertificateAuthority& ca, const fs::path& dir) {
    port_ = free_tcp_port();
    const fs::path conf = dir / "stunnel.conf";
    write_file(conf, "foreground = yes\n"
                     "pid =\n"
                     "[rtmps]\n"
                     "accept = 127.0.0.1:" + std::to_string(port_) + "\n"
                     "connect = 127.0.0.1:" + std::to_string(target_port) + "\n"
                     "cert = " + ca.cert_file().string() + "\n"
                     "key = " + ca.key_file().string() + "\n");
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{find_program("stunnel4"), conf.string()});
    if (!wait_for_own_listener(*process_, port_, 10s)) {
        throw std::runtime_error("stunnel did not start: " + process_->stderr_text());
    }
}

TlsFront::~TlsFront() = default;

bool NginxRtmp::available(bool tls) {
    // /usr/sbin is often absent from an ordinary user's PATH, so that place is tried too; start()
    // makes the same choice.
    if (find_program("nginx").empty() && !fs::exists("/usr/sbin/nginx")) return false;
    if (!fs::exists(kRtmpModule)) return false;
    if (tls && (find_program("stunnel4").empty() || find_program("openssl").empty())) return false;
    return true;
}

NginxRtmp::NginxRtmp() : NginxRtmp(Options{}) {}

NginxRtmp::NginxRtmp(Options options) : options_(options) {
    fs::create_directories(record_dir());
    fs::create_directories(dir_.path() / "logs");
    // A port found free can be taken by another test before nginx binds it:
    // then nginx exits, and another port is tried.
    for (int attempt = 1;; ++attempt) {
        port_ = free_tcp_port();
        write_config();
        if (launch()) break;
        if (attempt == 5) throw std::runtime_error("nginx did not start: " + process_->stderr_text() + error_log());
    }
    if (options_.tls) {
        ca_.emplace(dir_.path());
        tls_ = std::make_unique<TlsFront>(port_, *ca_, dir_.path());
    }
}

void NginxRtmp::write_config() {
    const std::string d = dir_.path().string();
    write_file(dir_.path() / "nginx.conf",
               "load_module " + std::string(kRtmpModule) + ";\n"
               "daemon off;\n"
               "master_process off;\n"
               "worker_processes 1;\n"
               "pid " + d + "/nginx.pid;\n"
               "error_log " + d + "/logs/error.log info;\n"
               "events { worker_connections 128; }\n"
               "rtmp {\n"
               "  server {\n"
               "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
               "    chunk_size 4096;\n"
               "    application live {\n"
               "      live on;\n"
               "      record all;\n"
               "      record_path " + record_dir().string() + ";\n"
               "    }\n"
               "    application app {\n"
               "      live on;\n"
               "    }\n"
               "    application closed {\n"
               "      live on;\n"
               "      deny publish all;\n"
               "    }\n"
               "  }\n"
               "}\n");
}

NginxRtmp::~NginxRtmp() {
    // The front goes first, so it does not outlive the server it forwards to.
    tls_.reset();
    if (process_) process_->stop();
}

bool NginxRtmp::launch() {
    const std::string nginx = find_program("nginx").empty() ? "/usr/sbin/nginx" : find_program("nginx");
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        nginx, "-p", dir_.path().string() + "/", "-e", (dir_.path() / "logs" / "early.log").string(), "-c",
        (dir_.path() / "nginx.conf").string()});
    return wait_for_own_listener(*process_, port_, 10s);
}

void NginxRtmp::start() {
    if (!launch()) throw std::runtime_error("nginx did not start: " + process_->stderr_text() + error_log());
}

// SIGKILL ends nginx like a crash, with no orderly goodbye to its peers. process_ is kept, as are
// port_ and nginx.conf, so a later start() would use the same address.
void NginxRtmp::kill() {
    if (!process_) return;
    process_->signal(SIGKILL);
    process_->wait(5s);
}

void NginxRtmp::freeze() {
    if (process_) process_->signal(SIGSTOP);
}

void NginxRtmp::thaw() {
    if (process_) process_->signal(SIGCONT);
}

bool NginxRtmp::running() const { return process_ && process_->running(); }

// 0 without TLS, and tls_url then contains port 0.
unsigned short NginxRtmp::tls_port() const { return tls_ ? tls_->port() : 0; }

std::string NginxRtmp::url(const std::string& app) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app;
}

std::string NginxRtmp::tls_url(const std::string& app) const {
    return "rtmps://127.0.0.1:" + std::to_string(tls_port()) + "/" + app;
}

fs::path NginxRtmp::ca_file() const { return ca_ ? ca_->ca_file() : fs::path(); }

fs::path NginxRtmp::recording_path(const std::string& stream_name) const {
    return record_dir() / (stream_name + ".flv");
}

// nginx gives no sign here that a file is finished, so the size is polled every 100 ms until it
// has stood still. If 900 bytes is seen first, five more looks at 900 return true, about half a
// second later; growth or a missing file restarts the count.
bool NginxRtmp::wait_for_recording(const std::string& stream_name, std::chrono::milliseconds timeout) const {
    const auto path = recording_path(stream_name);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uintmax_t last = 0;
    int stable = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        auto size = fs::file_size(path, ec);
        // `last` starts at 0, so without the size > 0 test a file still empty would count as
        // stable.
        if (!ec && size > 0 && size == last) {
            if (++stable >= 5) return true;
        } else {
            stable = 0;
        }
        if (!ec) last = size;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string NginxRtmp::error_log() const { return read_file(dir_.path() / "logs" / "error.log"); }

}  // namespace tarvolin::testing
