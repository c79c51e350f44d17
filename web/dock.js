// The compact dock for the encoder: delay, skip to live, status.
import { api, pollStatus } from './api.js';
import * as fmt from './format.js';
import * as view from './status-view.js';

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

// Short enough for a cell of the dock; the alert above says why.
const RELAY_TEXT = {
  idle: 'Idle', no_destination: 'No destination', connecting: 'Connecting', forwarding: 'Sending', slow: 'Behind', failing: 'Failing',
};

function render(s) {
  const mode = fmt.knownMode(s.overlay_mode);
  const target = fmt.int(s.target_delay_ms);
  const buffered = fmt.int(s.buffer_duration_ms);
  const relay = view.relayOf(s);
  const trouble = relay.reason ? 'No video' : { failing: 'Destination failing', slow: 'Destination behind' }[relay.state] || '';
  const pill = $('mode-pill');
  pill.dataset.mode = mode;
  pill.dataset.alert = view.troubleLevel(relay);
  setText($('mode-text'), trouble || fmt.modeText(mode));
  const alert = $('relay-alert');
  alert.dataset.level = view.troubleLevel(relay);
  alert.hidden = !view.relayAlert(relay);
  setText(alert, view.relayAlert(relay));
  setText($('delay-target'), fmt.delay(target));
  const progress = $('build-progress');
  progress.hidden = mode !== 'building_delay' || target <= 0;
  if (!progress.hidden) {
    const pct = Math.min(100, Math.round((buffered / target) * 100));
    progress.firstElementChild.style.width = `${pct}%`;
    progress.setAttribute('aria-valuenow', String(pct));
  }
  for (const b of $('presets').querySelectorAll('button')) b.setAttribute('aria-pressed', String(Number(b.dataset.ms) === target));
  setText($('st-encoder'), view.encoderText(s));
  const relayCell = $('st-relay');
  relayCell.dataset.level = view.troubleLevel(relay);
  setText(relayCell, relay.reason ? 'No video' : RELAY_TEXT[relay.state]);
  const fig = view.figuresOf(s);
  setText($('st-loss-label'), fig.scope === 'ended' ? 'Last stream loss' : 'Loss');
  const loss = $('st-loss');
  loss.dataset.level = fig.scope === 'none' ? '' : view.worse(view.lossLevel(fig.lossPct), view.troubleLevel(relay));
  setText(loss, view.lossText(fig));
  setText($('st-applied'), fmt.delay(s.current_delay_ms));
  setText($('st-buffered'), fmt.delay(buffered));
  setText($('st-uptime'), view.uptimeText(fig, s.uptime_seconds));
}

function offline() {
  $('mode-pill').dataset.mode = 'disconnected';
  $('mode-pill').dataset.alert = '';
  setText($('mode-text'), 'Service offline');
  $('relay-alert').hidden = true;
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
