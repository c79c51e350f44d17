// The overlay page for the encoder's browser source: the relay's state as one chip.
import { api } from './api.js';
import { createChip, overlayMode, sanitizeOverlay, visibleIn, OVERLAY_DEFAULTS } from './overlay-core.js';

const POLL_MS = 1000;
const stage = document.getElementById('stage');
const update = createChip(stage);

let settings = sanitizeOverlay(OVERLAY_DEFAULTS);
let shown = false;

function render(state) {
  stage.dataset.position = settings.position;
  const chip = update(settings, state);
  const visible = visibleIn(settings, state.mode);
  if (visible && !shown) {
    stage.classList.remove('enter');
    if (settings.entrance_animation) {
      void chip.offsetWidth; // restart the animation
      stage.classList.add('enter');
    }
  }
  stage.hidden = !visible;
  shown = visible;
  document.body.dataset.mode = state.mode;
}

async function tick() {
  let state;
  try {
    const status = await api.status();
    settings = sanitizeOverlay(status.overlay);
    state = {
      mode: overlayMode(status.overlay_mode),
      delayMs: Number.isFinite(status.target_delay_ms) ? status.target_delay_ms : 0,
      bufferedMs: Number.isFinite(status.buffer_duration_ms) ? status.buffer_duration_ms : 0,
    };
  } catch (e) {
    // No service, no stream: show it as disconnected with the last known look.
    state = { mode: 'disconnected', delayMs: 0, bufferedMs: 0 };
  }
  render(state);
  setTimeout(tick, POLL_MS);
}

tick();
