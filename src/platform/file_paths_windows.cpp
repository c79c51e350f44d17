#include "platform/file_paths.h"

#include <stdexcept>
#include <vector>

#include <windows.h>

#include "platform/utf16_windows.h"

namespace tv::platform {

std::string executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) throw std::runtime_error("cannot find the running program: " + win::error_text(::GetLastError()));
        if (n < buf.size()) return win::generic_path(std::wstring_view(buf.data(), n));
        if (buf.size() >= 32768) throw std::runtime_error("cannot find the running program: path too long");
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> real_path(const std::string& path) {
    // The final path of the opened file or folder: links followed, short names expanded.
    HANDLE h = ::CreateFileW(win::wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<wchar_t> buf(MAX_PATH);
    DWORD n = 0;
    for (;;) {
        n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
        if (n == 0 || n < buf.size()) break;
        buf.resize(n + 1);
    }
    ::CloseHandle(h);
    if (n == 0) return std::nullopt;
    std::wstring_view full(buf.data(), n);
    // "\\?\C:\x" is "C:\x"; "\\?\UNC\server\share" is "\\server\share".
    if (full.substr(0, 8) == L"\\\\?\\UNC\\") return "//" + win::generic_path(full.substr(8));
    if (full.substr(0, 4) == L"\\\\?\\") full.remove_prefix(4);
    return win::generic_path(full);
}

std::string native_path(const std::string& path) {
    std::string out = path;
    for (auto& c : out)
        if (c == '/') c = '\\';
    return out;
}

FileKind file_kind(const std::string& path) {
    DWORD attrs = ::GetFileAttributesW(win::wide_path(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return FileKind::missing;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileKind::folder;
    if (attrs & FILE_ATTRIBUTE_DEVICE) return FileKind::other;
    return FileKind::regular;
}

bool path_part_allowed(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return true;
    if (part.find_first_of("\\:*?\"<>|") != std::string_view::npos) return false;
    const char last = part.back();
    if (last == '.' || last == ' ') return false;
    // Device names open the device in every folder, with any extension ("nul.txt").
    std::string stem(part.substr(0, part.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return false;
    if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
        stem[3] <= '9')
        return false;
    return true;
}

}  // namespace tv::platform
