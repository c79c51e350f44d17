// The overlay's look: the stored settings record, checked before any value reaches the page.
// The service stores whatever it is sent, so nothing here trusts a stored value: labels are
// only ever set as text, colours must be plain hex colours, numbers are clamped, and names
// come from fixed lists; anything else falls back to the default.

export const OVERLAY_DEFAULTS = Object.freeze({
  position: 'top-right',
  size: 'medium',
  visibility: 'always',
  show_dot: true,
  label_live: 'EN DIRECT',
  label_building: 'AJOUT D\u00C9LAI...',
  label_delayed: '\u2212{seconds}s D\u00C9LAI',
  bg_opacity: 0.75,
  blur_intensity: 10,
  border_radius: 8,
  accent_live: '#22c55e',
  accent_building: '#eab308',
  accent_delayed: '#6366f1',
  pulse_animation: true,
  entrance_animation: true,
});

export const OVERLAY_KEYS = Object.freeze(Object.keys(OVERLAY_DEFAULTS));

export const POSITIONS = Object.freeze(['top-left', 'top-center', 'top-right', 'bottom-left', 'bottom-center', 'bottom-right']);
export const SIZES = Object.freeze(['small', 'medium', 'large']);
// always: every state; connected: hidden while no encoder is connected;
// delayed: only while a delay is being built up or in effect.
export const VISIBILITIES = Object.freeze(['always', 'connected', 'delayed']);

export const LIMITS = Object.freeze({
  bg_opacity: [0, 1],
  blur_intensity: [0, 40],
  border_radius: [0, 64],
  label_length: 64,
});

export const DISCONNECTED_LABEL = 'OFFLINE';
export const DISCONNECTED_ACCENT = '#71717a';

const COLOUR = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;

export function isColour(v) {
  return typeof v === 'string' && COLOUR.test(v);
}

function colour(v, fallback) {
  return isColour(v) ? v.toLowerCase() : fallback;
}

function oneOf(v, list, fallback) {
  return typeof v === 'string' && list.includes(v) ? v : fallback;
}

function flag(v, fallback) {
  return typeof v === 'boolean' ? v : fallback;
}

function number(v, [lo, hi], fallback, integer) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return fallback;
  const n = Math.min(hi, Math.max(lo, v));
  return integer ? Math.round(n) : n;
}

function label(v, fallback) {
  if (typeof v !== 'string') return fallback;
  // Control characters would only garble the line; cut overly long texts.
  const clean = v.replace(/[\u0000-\u001f\u007f]/g, ' ');
  return Array.from(clean).slice(0, LIMITS.label_length).join('');
}

// A clean copy of the fifteen settings from any stored value (unknown keys are dropped).
export function sanitizeOverlay(raw) {
  const s = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {};
  const d = OVERLAY_DEFAULTS;
  return {
    position: oneOf(s.position, POSITIONS, d.position),
    size: oneOf(s.size, SIZES, d.size),
    visibility: oneOf(s.visibility, VISIBILITIES, d.visibility),
    show_dot: flag(s.show_dot, d.show_dot),
    label_live: label(s.label_live, d.label_live),
    label_building: label(s.label_building, d.label_building),
    label_delayed: label(s.label_delayed, d.label_delayed),
    bg_opacity: number(s.bg_opacity, LIMITS.bg_opacity, d.bg_opacity, false),
    blur_intensity: number(s.blur_intensity, LIMITS.blur_intensity, d.blur_intensity, true),
    border_radius: number(s.border_radius, LIMITS.border_radius, d.border_radius, true),
    accent_live: colour(s.accent_live, d.accent_live),
    accent_building: colour(s.accent_building, d.accent_building),
    accent_delayed: colour(s.accent_delayed, d.accent_delayed),
    pulse_animation: flag(s.pulse_animation, d.pulse_animation),
    entrance_animation: flag(s.entrance_animation, d.entrance_animation),
  };
}

// The delay in seconds as the "{seconds}" placeholder shows it: "5", "2.5", "90".
export function secondsText(delayMs) {
  const ms = Number.isFinite(delayMs) && delayMs > 0 ? Math.trunc(delayMs) : 0;
  const tenths = Math.round(ms / 100) / 10;
  return Number.isInteger(tenths) ? String(tenths) : tenths.toFixed(1);
}

const OVERLAY_MODES = ['live', 'building_delay', 'delayed', 'disconnected'];

export function overlayMode(mode) {
  return OVERLAY_MODES.includes(mode) ? mode : 'disconnected';
}

// Text and accent colour for one state. Labels are plain text: the caller sets textContent.
export function look(settings, mode, delayMs) {
  const secs = secondsText(delayMs);
  const fill = (text) => text.split('{seconds}').join(secs);
  switch (overlayMode(mode)) {
    case 'live':
      return { text: fill(settings.label_live), accent: settings.accent_live };
    case 'building_delay':
      return { text: fill(settings.label_building), accent: settings.accent_building };
    case 'delayed':
      return { text: fill(settings.label_delayed), accent: settings.accent_delayed };
    default:
      return { text: DISCONNECTED_LABEL, accent: DISCONNECTED_ACCENT };
  }
}

export function visibleIn(settings, mode) {
  const m = overlayMode(mode);
  if (settings.visibility === 'connected') return m !== 'disconnected';
  if (settings.visibility === 'delayed') return m === 'building_delay' || m === 'delayed';
  return true;
}

function rgba(hex, alpha) {
  let h = hex.slice(1);
  if (h.length === 3) h = h.split('').map((c) => c + c).join('');
  const r = parseInt(h.slice(0, 2), 16);
  const g = parseInt(h.slice(2, 4), 16);
  const b = parseInt(h.slice(4, 6), 16);
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

// Builds the chip's elements inside `host` once; returns an updater.
// Every value reaching a style was checked by sanitizeOverlay.
export function createChip(host) {
  const chip = document.createElement('div');
  chip.className = 'tv-chip';
  chip.setAttribute('role', 'status');
  const dot = document.createElement('span');
  dot.className = 'tv-dot';
  dot.setAttribute('aria-hidden', 'true');
  const text = document.createElement('span');
  text.className = 'tv-label';
  const progress = document.createElement('span');
  progress.className = 'tv-progress';
  progress.setAttribute('aria-hidden', 'true');
  const bar = document.createElement('span');
  progress.appendChild(bar);
  chip.append(dot, text, progress);
  host.appendChild(chip);

  return function update(settings, state) {
    const mode = overlayMode(state.mode);
    const { text: label, accent } = look(settings, mode, state.delayMs);
    chip.dataset.mode = mode;
    chip.dataset.size = settings.size;
    chip.classList.toggle('tv-pulse', settings.pulse_animation && mode !== 'disconnected');
    chip.style.setProperty('--tv-accent', accent);
    chip.style.setProperty('--tv-accent-soft', rgba(accent, 0.35));
    chip.style.setProperty('--tv-bg', `rgba(12, 13, 18, ${settings.bg_opacity})`);
    chip.style.setProperty('--tv-blur', `${settings.blur_intensity}px`);
    chip.style.setProperty('--tv-radius', `${settings.border_radius}px`);
    dot.hidden = !settings.show_dot;
    if (text.textContent !== label) text.textContent = label;
    const showProgress = mode === 'building_delay' && state.delayMs > 0;
    progress.hidden = !showProgress;
    if (showProgress) {
      const ratio = Math.min(1, Math.max(0, (state.bufferedMs || 0) / state.delayMs));
      bar.style.width = `${(ratio * 100).toFixed(1)}%`;
    }
    return chip;
  };
}
