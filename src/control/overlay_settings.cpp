/*
 * Builds the overlay settings record by laying saved values over a fixed set of defaults, and
 * renders it for the log. The defaults come first and fix the key order. Saved values are then
 * filtered one by one, so a bad one costs only itself and not the whole record.
 */
#include "control/overlay_settings.h"

#include <string>

#include "common/log.h"
#include "control/api_util.h"

namespace tv::control {

ordered_json overlay_defaults() {
    return ordered_json{
        {"position", "top-right"},
        {"size", "medium"},
        {"visibility", "always"},
        {"show_dot", true},
        {"label_live", "EN DIRECT"},
        {"label_building", "AJOUT D\u00c9LAI..."},
        {"label_delayed", "\u2212{seconds}s D\u00c9LAI"},
        {"bg_opacity", 0.75},
        {"blur_intensity", 10},
        {"border_radius", 8},
        {"accent_live", "#22c55e"},
        {"accent_building", "#eab308"},
        {"accent_delayed", "#6366f1"},
        {"pulse_animation", true},
        {"entrance_animation", true},
    };
}

ordered_json build_overlay_record(const ordered_json& saved) {
    ordered_json record = overlay_defaults();
    if (!saved.is_object()) return record;
    size_t skipped = 0;
    for (auto it = saved.begin(); it != saved.end(); ++it) {
        // A file written before values were bounded: what the routes would refuse stays out.
        const bool known = record.contains(it.key());
        const bool too_long = it->is_string() && it->get_ref<const std::string&>().size() > MAX_SETTING_TEXT;
        // The key limit applies to unknown keys only: a known key replaces a default and does not
        // make the record grow.
        if (too_long || it->is_structured() || it.key().size() > MAX_SETTING_TEXT ||
            (!known && record.size() >= MAX_SETTING_KEYS)) {
            ++skipped;
            continue;
        }
        // Assigning to an existing key keeps its place, and a new key goes to the end.
        record[it.key()] = *it;
    }
    if (skipped > 0)
        log::get("server")->warn("{} saved overlay value(s) too large or too many were left out", skipped);
    return record;
}

std::string overlay_log_text(const ordered_json& record, size_t max_chars) {
    // Already printable ASCII: escaping it again would double every backslash of its escapes.
    std::string text = py_dumps(record);
    // The text is ASCII, so the cut cannot split a character. The dots come on top: a limit of
    // 4000 gives up to 4003.
    if (text.size() > max_chars) text = text.substr(0, max_chars) + "...";
    return text;
}

}  // namespace tv::control
