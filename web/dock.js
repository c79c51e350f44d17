// The compact dock for the encoder: delay, skip to live, status.
import { api, pollStatus } from './api.js';
import * as fmt from './format.js';

const $ = (id) => document.getElementById(id);
const MAX_DELAY_MS = 86400000;

function setText(el, text) {
  const t = String(text);
  if (el.textContent !== t) el.textContent = t;
}

let msgTimer = null;
function message(text) {
  const el = $('dock-msg');
  clearTimeout(msgTimer);
  el.hidden = !text;
  setText(el, text || '');
  if (text) msgTimer = setTimeout(() => { el.hidden = true; }, 6000);
}

function render(s) {
  const mode = fmt.knownMode(s.overlay_mode);
  const target = fmt.int(s.target_delay_ms);
  const buffered = fmt.int(s.buffer_duration_ms);
  $('mode-pill').dataset.mode = mode;
  setText($('mode-text'), fmt.modeText(mode));
  setText($('delay-target'), fmt.delay(target));
  const progress = $('build-progress');
  progress.hidden = mode !== 'building_delay' || target <= 0;
  if (!progress.hidden) {
    const pct = Math.min(100, Math.round((buffered / target) * 100));
    progress.firstElementChild.style.width = `${pct}%`;
    progress.setAttribute('aria-valuenow', String(pct));
  }
  for (const b of $('presets').querySelectorAll('button')) b.setAttribute('aria-pressed', String(Number(b.dataset.ms) === target));
  setText($('st-encoder'), s.is_running === false ? 'Stopped' : s.is_connected ? 'Connected' : 'Waiting');
  setText($('st-relay'), s.is_reconnecting === true ? `Retry ${fmt.count(s.reconnect_attempts)}` : s.is_forwarding ? 'Sending' : 'Idle');
  setText($('st-loss'), fmt.percent(s.packet_loss_pct));
  setText($('st-applied'), fmt.delay(s.current_delay_ms));
  setText($('st-buffered'), fmt.delay(buffered));
  setText($('st-uptime'), s.start_time === null || s.start_time === undefined ? '—' : fmt.clock(s.uptime_seconds));
}

function offline() {
  $('mode-pill').dataset.mode = 'disconnected';
  setText($('mode-text'), 'Service offline');
}

const poller = pollStatus(1000, render, offline);

async function run(button, fn) {
  button.disabled = true;
  try {
    await fn();
    message('');
  } catch (e) {
    message(e && e.message ? e.message : 'Something went wrong.');
  } finally {
    button.disabled = false;
    poller.refresh();
  }
}

$('delay-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const raw = $('delay-input').value.trim();
  const ms = Number(raw);
  if (raw === '' || !Number.isInteger(ms) || ms < 0 || ms > MAX_DELAY_MS) {
    message('Enter whole milliseconds from 0 to 86,400,000.');
    return;
  }
  run($('delay-set'), () => api.setDelay(ms));
});
$('presets').addEventListener('click', (ev) => {
  const b = ev.target.closest('button[data-ms]');
  if (b) run(b, () => api.setDelay(Number(b.dataset.ms)));
});
$('skip-live').addEventListener('click', () => run($('skip-live'), () => api.skipToLive()));
