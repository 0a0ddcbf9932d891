// The parts of support/process.hpp that the Windows test programs use:
// temporary folders, loopback ports, whole-file reads and writes.
#include "support/process.hpp"

#include <windows.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvolin::testing {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto candidate = fs::temp_directory_path() / ("tarvolin-test-" + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns false for a folder that already exists, so a name clash leads
        // to another draw and two objects never share a folder.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal, such as a file still held open, from throwing
    // out of the destructor.
    fs::remove_all(path_, ec);
}

unsigned short free_tcp_port() {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes on return, so the caller can
    // bind the number but holds no reservation on it.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

static bool try_connect(unsigned short port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    // This connect blocks, so io needs no run() call.
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return !ec;
}

// The deadline is checked only between tries: a zero timeout returns false without connecting, and
// a slow connect can run past it.
bool wait_for_tcp(unsigned short port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (try_connect(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool tcp_port_closed(unsigned short port) { return !try_connect(port); }

std::string read_file(const fs::path& path) {
    // Binary mode keeps "\r\n" visible to tests that compare exact text. A file that cannot be
    // opened reads as "".
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

fs::path source_dir() { return fs::path(TARVOLIN_SOURCE_DIR); }

fs::path build_dir() {
    // Test binaries live in <build>/tests/<module>/.
    std::vector<wchar_t> buffer(32768);
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // From build/tests/windows/a.exe the three steps give build/tests/windows, build/tests, then
    // build.
    return fs::path(std::wstring(buffer.data(), n)).parent_path().parent_path().parent_path();
}

}  // namespace tarvolin::testing
