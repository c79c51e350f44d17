// Windows: the Data Protection API in the current user's scope; the system keeps the key.
#include "platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>

#include "platform/utf16_windows.h"

namespace tv::platform {

DataProtection::DataProtection(std::string) {}

std::vector<uint8_t> DataProtection::seal(std::string_view plain) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw DataProtectionError("encryption failed: " + win::error_text(::GetLastError()));
    std::vector<uint8_t> sealed(out.pbData, out.pbData + out.cbData);
    ::LocalFree(out.pbData);
    return sealed;
}

std::optional<std::string> DataProtection::open(const std::vector<uint8_t>& sealed, std::string& why) {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        why = "wrong account or damaged value: " + win::error_text(::GetLastError());
        return std::nullopt;
    }
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return plain;
}

}  // namespace tv::platform
