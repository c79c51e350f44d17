#include "control/overlay_settings.h"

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
    for (auto it = saved.begin(); it != saved.end(); ++it) record[it.key()] = *it;
    return record;
}

}  // namespace tv::control
