#include "platform/startup_entry.hpp"

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>
#include <shlguid.h>

#include <stdexcept>
#include <vector>

#include "platform/paths.hpp"
#include "platform/windows/win_text.hpp"

namespace tarvolin::platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_hr(HRESULT hr, const std::string& what) {
    throw std::runtime_error(what + ": " + win::error_text(static_cast<DWORD>(hr)));
}

void check(HRESULT hr, const std::string& what) {
    if (FAILED(hr)) fail_hr(hr, what);
}

// COM for the calling thread for the scope; a thread already in another
// apartment model keeps it.
class ComScope {
public:
    ComScope() {
        HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        // COM was not started by this call, so no CoUninitialize is owed and owns_ stays false.
        if (hr == RPC_E_CHANGED_MODE) return;
        // S_FALSE, for a thread that already runs COM in this model, passes the check and still
        // has to be balanced by a CoUninitialize.
        check(hr, "cannot start COM");
        owns_ = true;
    }
    ~ComScope() {
        if (owns_) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool owns_ = false;
};

// Holds one reference and releases it at the end of the scope. It must not be copied, as each copy
// would release that same reference.
template <typename T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p != nullptr) p->Release();
    }
    T* operator->() const { return p; }
};

}  // namespace

fs::path startup_entry_path() {
    // No fallback to the home folder: the Startup folder lies only under APPDATA.
    auto appdata = appdata_env();
    if (!appdata) throw std::runtime_error("APPDATA is not set");
    return *appdata / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Startup" / L"Tarvolin.lnk";
}

void create_startup_entry(const fs::path& executable, const fs::path&) {
    const fs::path path = startup_entry_path();
    ComScope com;
    ComPtr<IShellLinkW> link;
    check(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&link.p)),
          "cannot create a shell link");
    check(link->SetPath(executable.c_str()), "cannot set the shortcut's target");
    check(link->SetArguments(L"--minimized"), "cannot set the shortcut's arguments");
    check(link->SetShowCmd(SW_SHOWMINNOACTIVE), "cannot set the shortcut's window style");
    ComPtr<IPersistFile> file;
    check(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p)), "cannot save a shell link");
    // The Startup folder is never created: a missing one fails here.
    check(file->Save(path.c_str(), TRUE), "cannot write " + path.string());
}

fs::path current_executable() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) win::throw_last_error("cannot find the program's own executable");
        // A path that was cut returns the full buffer size, so only a smaller n is complete. With
        // the first 260 places a path of 259 characters fits; a longer one doubles the buffer to
        // 520.
        if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n));
        buffer.resize(buffer.size() * 2);  // cut short: try a larger buffer
    }
}

// A running program's file cannot be replaced on Windows: its own path stays right.
fs::path startup_executable() { return current_executable(); }

}  // namespace tarvolin::platform
