// The manifest check: fetch, judge, compare with the running version.
#include <algorithm>
#include <cctype>

#include "common/json_read.h"
#include "common/log.h"
#include "common/text.h"
#include "update/http_get.h"
#include "update/updater.h"

namespace tv::update {
namespace {

std::shared_ptr<spdlog::logger> logger() { return tv::log::get(LOGGER); }

bool is_hex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Thrown through fetch_manifest to its caller: the one manifest fault the callers see.
class VersionNotText : public UpdateError {
public:
    VersionNotText() : UpdateError("manifest member 'version' is not text") {}
};

}  // namespace

UpdateInfo _parse_manifest_data(const ordered_json& data) {
    for (const char* field : {"version", "installer_url", "sha256"}) {
        if (!data.is_object() || !data.contains(field)) {
            throw ManifestError(std::string("Missing required field '") + field + "' in manifest");
        }
    }
    const auto& sha = data["sha256"];
    if (!sha.is_string()) throw UpdateError("manifest member 'sha256' is not text");
    // A digest that cannot be one would only fail every download after the fact.
    if (!is_hex64(sha.get<std::string>())) {
        throw ManifestError("Invalid 'sha256' in manifest: expected 64 hexadecimal digits");
    }
    if (!data["version"].is_string()) throw VersionNotText();
    UpdateInfo info;
    info.version = data["version"].get<std::string>();
    if (data["installer_url"].is_string()) info.installer_url = data["installer_url"].get<std::string>();
    info.sha256 = lower(sha.get<std::string>());
    if (data.contains("release_notes") && data["release_notes"].is_string()) {
        info.release_notes = data["release_notes"].get<std::string>();
    }
    return info;
}

std::optional<UpdateInfo> fetch_manifest(const std::string& url, int timeout, const RequestOptions& options) {
    RequestOptions opts = options;
    opts.timeout = timeout;
    try {
        std::string body;
        try {
            detail::http_get(url, opts, {}, [&](const char* data, size_t size) {
                if (body.size() + size > MAX_MANIFEST_BYTES) {
                    throw UpdateError("manifest larger than " + std::to_string(MAX_MANIFEST_BYTES) + " bytes");
                }
                body.append(data, size);
            });
        } catch (const detail::RequestFailed&) {
            logger()->debug("Update manifest URL unreachable: {}", log_safe(url, 300));
            return std::nullopt;
        }
        if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.erase(0, 3);
        if (!utf8_valid(body)) throw UpdateError("manifest is not valid UTF-8");
        JsonRead read = read_json(body);
        if (read.error) throw ManifestError(*read.error);
        return _parse_manifest_data(read.value);
    } catch (const VersionNotText&) {
        throw;
    } catch (const ManifestError& e) {
        logger()->debug("Manifest parse error: {}", log_safe(e.what(), 300));
    } catch (const std::exception& e) {
        logger()->debug("Unexpected error fetching manifest\n{}", log_safe(detail::trace_of(e), 300));
    }
    return std::nullopt;
}

std::optional<UpdateInfo> check_for_update(const std::string& manifest_url, const std::string& current_version,
                                           int timeout, const RequestOptions& options) {
    auto info = fetch_manifest(manifest_url, timeout, options);
    if (!info) return std::nullopt;
    VersionTriple current{}, remote{};
    try {
        current = parse_version(current_version);
        remote = parse_version(info->version);
    } catch (const VersionParseError&) {
        logger()->debug("Version parse error: current={} remote={}", log_safe(current_version, 80),
                        log_safe(info->version, 80));
        return std::nullopt;
    }
    if (is_newer(remote, current)) return info;
    return std::nullopt;
}

}  // namespace tv::update
