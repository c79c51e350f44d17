#include "desktop/autostart.h"

#include <stdexcept>
#include <system_error>

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "platform/file_paths.h"
#include "platform/utf16_windows.h"

namespace tv::desktop {
namespace {

// The category adds the system's text for the code.
[[noreturn]] void fail(const std::string& what, unsigned long code) { throw platform::win::system_error(code, what); }

// COM for the calling thread, for as long as one shortcut operation runs.
class ComScope {
public:
    ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {
        // A thread already in the other apartment model can still create the link object.
        if (FAILED(hr_) && hr_ != RPC_E_CHANGED_MODE) fail("cannot start COM", static_cast<unsigned long>(hr_));
    }
    ~ComScope() {
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT hr_;
};

template <typename T>
struct ComRelease {
    T* p = nullptr;
    ~ComRelease() {
        if (p) p->Release();
    }
};

void check(HRESULT hr, const char* what) {
    if (FAILED(hr)) fail(what, static_cast<unsigned long>(hr));
}

}  // namespace

std::string autostart_entry_path(const platform::EnvLookup& env) {
    auto appdata = env("APPDATA");
    if (!appdata) throw std::runtime_error("APPDATA is not set");
    std::string root = *appdata;
    while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    std::string startup = "Microsoft/Windows/Start Menu/Programs/Startup/";
    return (root.empty() && appdata->empty() ? "" : root + "/") + startup + AUTOSTART_FILE;
}

std::string own_executable() { return platform::executable_path(); }

bool AutostartEntry::exists() const {
    DWORD attrs = ::GetFileAttributesW(platform::win::wide_path(path_).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) return true;
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    fail("cannot check '" + path_ + "'", err);
}

void AutostartEntry::write() const {
    ComScope com;
    ComRelease<IShellLinkW> link;
    check(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&link.p)),
          "cannot create a shell link");
    check(link.p->SetPath(platform::win::wide_path(target_).c_str()), "cannot set the shortcut's target");
    check(link.p->SetArguments(L"--minimized"), "cannot set the shortcut's arguments");
    check(link.p->SetShowCmd(static_cast<int>(SHORTCUT_SHOW_COMMAND)), "cannot set the shortcut's window style");
    ComRelease<IPersistFile> file;
    check(link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p)), "cannot save a shell link");
    // Saving over an existing shortcut replaces it.
    check(file.p->Save(platform::win::wide_path(path_).c_str(), TRUE), ("cannot write '" + path_ + "'").c_str());
}

bool AutostartEntry::remove() const {
    if (::DeleteFileW(platform::win::wide_path(path_).c_str())) return true;
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    fail("cannot delete '" + path_ + "'", err);
}

}  // namespace tv::desktop
