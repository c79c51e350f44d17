// The stored form shared by both systems: prefix, Base64, and the rule that an undecryptable
// value is no key.
#include "platform/data_protection.h"

#include "common/base64.h"
#include "common/log.h"

namespace tv::platform {
namespace {

// A stream key is short; anything far larger than this is not one of ours.
constexpr size_t MAX_STORED_SIZE = 64 * 1024;

}  // namespace

bool DataProtection::is_protected(std::string_view stored) { return stored.substr(0, PREFIX.size()) == PREFIX; }

std::string DataProtection::protect(std::string_view plain) {
    if (plain.empty()) return {};
    if (plain.size() > MAX_STORED_SIZE) throw DataProtectionError("key text too long to protect");
    const std::vector<uint8_t> sealed = seal(plain);
    return std::string(PREFIX) + base64_encode(sealed.data(), sealed.size());
}

std::string DataProtection::unprotect(std::string_view stored) {
    if (!is_protected(stored)) return std::string(stored);
    auto fail = [](const std::string& why) {
        tv::log::get("server")->warn("Could not decrypt a stored stream key ({}); it is treated as not set", why);
        return std::string();
    };
    std::string_view body = stored.substr(PREFIX.size());
    if (body.size() > MAX_STORED_SIZE) return fail("value too long");
    auto raw = base64_decode(body);
    if (!raw || raw->empty()) return fail("damaged value");
    std::string why;
    auto plain = open(*raw, why);
    if (!plain) return fail(why);
    return std::move(*plain);
}

}  // namespace tv::platform
