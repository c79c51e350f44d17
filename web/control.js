// The control page: delay, processing, destination, status, overlay look, updates.
import { api, pollStatus } from './api.js';
import { bridge } from './bridge.js';
import * as fmt from './format.js';
import * as view from './status-view.js';
import { createChip, sanitizeOverlay, OVERLAY_DEFAULTS, OVERLAY_KEYS } from './overlay-core.js';

const POLL_MS = 1000;
const MAX_DELAY_MS = 86400000;
const $ = (id) => document.getElementById(id);

function setText(el, text) {
  const t = String(text);
  if (el.textContent !== t) el.textContent = t;
}

// ---- toasts ----
function toast(message, kind = 'success') {
  const el = document.createElement('div');
  el.className = `toast ${kind}`;
  el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  el.textContent = message;
  $('toasts').appendChild(el);
  setTimeout(() => el.remove(), kind === 'error' ? 7000 : 3500);
}

// Runs an action with its button disabled; failures become an error toast.
async function act(button, fn, okText) {
  if (button) button.disabled = true;
  try {
    const result = await fn();
    if (okText) toast(okText);
    poller.refresh();
    return result;
  } catch (e) {
    toast(e && e.message ? e.message : 'Something went wrong.', 'error');
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

// A settings change. A failure of the service (500) means it rolled the change back, so the form
// is filled again with what is stored; a refused value (400) stays in the form to be corrected.
let settingsRolledBack = false;
async function saveSettings(button, fn, reload, okText) {
  if (button) button.disabled = true;
  try {
    const result = await fn();
    settingsRolledBack = false;
    if (okText) toast(okText);
    return result;
  } catch (e) {
    const message = e && e.message ? e.message : 'Something went wrong.';
    if (!e || e.status !== 500) {
      toast(message, 'error');
      return undefined;
    }
    settingsRolledBack = true;
    toast(`${message}: the change was rolled back, nothing was saved.`, 'error');
    try {
      await reload();
    } catch (e2) {
      // The toast of the reload's own failure says enough.
    }
    return undefined;
  } finally {
    if (button) button.disabled = false;
    poller.refresh();
  }
}

// ---- status ----
let lastStatus = null;

function renderStatus(s) {
  lastStatus = s;
  $('service-banner').hidden = true;
  const mode = fmt.knownMode(s.overlay_mode);
  const target = fmt.int(s.target_delay_ms);
  const applied = fmt.int(s.current_delay_ms);
  const buffered = fmt.int(s.buffer_duration_ms);

  const version = typeof s.version === 'string' ? s.version : '';
  setText($('version'), version ? `v${version}` : '');
  setText($('foot-version'), version ? `Tarrowvane ${version}` : 'Tarrowvane');

  // A destination in trouble outranks the delay's mode at the top of the page.
  const relay = view.relayOf(s);
  const trouble = view.relayTrouble(relay);
  const pill = $('mode-pill');
  pill.dataset.mode = mode;
  pill.dataset.alert = view.troubleLevel(relay);
  setText($('mode-text'), trouble || (mode === 'live' || mode === 'disconnected' ? fmt.modeText(mode) : `${fmt.modeText(mode)} · ${fmt.delay(target)}`));
  document.title = `${trouble || fmt.modeText(mode)} – Tarrowvane`;
  $('relay-banner').className = `banner ${view.troubleLevel(relay) === 'warn' ? 'banner-warn' : 'banner-error'}`;
  showBanner($('relay-banner'), view.relayAlert(relay), '');

  // processing button
  const btn = $('processing-btn');
  btn.dataset.running = s.is_running ? '1' : '0';
  if (!btn.classList.contains('btn-armed')) {
    setText(btn, s.is_running ? 'Stop processing' : 'Start processing');
    btn.className = s.is_running ? 'btn btn-danger' : 'btn btn-primary';
  }
  btn.disabled = false;
  const runTag = $('running-tag');
  runTag.className = `tag ${s.is_running ? 'ok' : 'bad'}`;
  setText(runTag, s.is_running ? 'Processing' : 'Stopped');

  // delay card
  setText($('delay-target'), fmt.delay(target));
  setText($('delay-applied'), fmt.delay(applied));
  setText($('delay-buffered'), fmt.delay(buffered));
  const stateTag = $('delay-state');
  stateTag.className = `tag ${{ live: 'ok', building_delay: 'warn', delayed: 'info' }[mode] || ''}`;
  setText(stateTag, fmt.modeText(mode));
  const progress = $('build-progress');
  progress.hidden = mode !== 'building_delay' || target <= 0;
  if (!progress.hidden) {
    const pct = Math.min(100, Math.round((buffered / target) * 100));
    progress.firstElementChild.style.width = `${pct}%`;
    progress.setAttribute('aria-valuenow', String(pct));
  }
  for (const b of $('presets').querySelectorAll('button')) {
    b.setAttribute('aria-pressed', String(Number(b.dataset.ms) === target));
  }

  renderFigures(s, relay, trouble);

  // now
  setText($('st-mode'), fmt.modeText(typeof s.mode === 'string' ? s.mode : mode));
  setText($('st-encoder'), view.encoderText(s));
  setText($('st-relay'), relay.reason ? 'Waiting for video' : view.RELAY_TEXT[relay.state]);
  setText($('st-reconnects'), fmt.count(s.reconnect_attempts));
  setText($('st-target'), fmt.delay(target));
  setText($('st-applied'), fmt.delay(applied));
  setText($('st-streams'), fmt.count(s.active_streams));
  setText($('st-video'), fmt.count(s.video_frames));
  setText($('st-audio'), fmt.count(s.audio_frames));
  const encoderUrl = typeof s.encoder_url === 'string' && s.encoder_url ? s.encoder_url : '—';
  for (const el of document.querySelectorAll('.encoder-url')) setText(el, encoderUrl);
  const relayError = typeof s.last_connection_error === 'string' ? s.last_connection_error : '';
  const err = $('st-error');
  err.hidden = !relayError;
  setText(err, relayError ? `Last relay error: ${relayError}` : '');

  // failures that stand until they are mended
  showBanner($('ingest-banner'), s.ingest_error, 'Processing could not start: ');
  showBanner($('settings-banner'), typeof s.settings_error === 'string' && s.settings_error
    ? `${s.settings_error.replace(/\.$/, '')}. ${settingsRolledBack ? 'The change was rolled back; nothing was saved.' : 'A change that cannot be saved is rolled back.'}` : '',
  'Settings cannot be saved: ');
  renderSettingsReset(s.settings_unreadable);
  showBanner($('memory-banner'), s.memory_limited === true ? 'the delay stopped growing at what fits; nothing was dropped.' : '',
    'Memory limit for held media reached: ');
  showBanner($('ingest-away-banner'), turnedAwayText(s.ingest_turned_away), 'Encoder connections turned away: ');
  const waiting = Number.isFinite(s.streams_waiting_for_slot) ? s.streams_waiting_for_slot : 0;
  showBanner($('slot-banner'), waiting > 0
    ? `${fmt.count(waiting)} encoder stream${waiting === 1 ? '' : 's'} not relayed: the direct mode sends one stream at a time, and ${waiting === 1 ? 'it waits' : 'they wait'} until the one relayed ends.` : '',
  'Waiting for the relay: ');

  // destination summary
  renderDestination(s, relay);
  renderUpdate(s.update_available, version);
  refreshBridgeCard();
}

// The run's figures: the stream under way, or the last one's until the next stream starts.
function renderFigures(s, relay, trouble) {
  const fig = view.figuresOf(s);
  const none = fig.scope === 'none';
  const shown = (text) => (none ? '—' : text);
  setText($('figures-title'), { none: 'Stream', live: 'This stream', ended: 'Last stream' }[fig.scope]);
  setText($('figures-scope'), scopeText(fig));

  $('loss').dataset.level = view.worse(none ? 'none' : view.lossLevel(fig.lossPct), view.troubleLevel(relay));
  setText($('loss-title'), trouble || (fig.scope === 'ended' ? 'Last stream: packet loss' : 'Packet loss'));
  setText($('loss-value'), view.lossText(fig));
  setText($('loss-text'), view.lossBreakdown(fig, relay));

  setText($('st-uptime'), view.uptimeText(fig, s.uptime_seconds));
  setText($('st-received'), shown(fmt.count(s.packets_received)));
  setText($('st-sent'), shown(fmt.count(s.packets_sent)));
  setText($('st-dropped'), shown(fmt.count(s.packets_dropped)));
  setText($('st-lost'), shown(fmt.count(s.packets_lost_total)));
  setText($('st-forwarded'), shown(`${fmt.count(fig.forwarded)} · ${fmt.bytes(fig.forwardedBytes)}`));
  // The ingest's byte count starts again with the stream's figures (the first encoder after none).
  setText($('st-bytes'), shown(fmt.bytes(s.bytes_received)));
  setText($('st-repeated'), shown(fmt.count(fig.repeated)));
  setText($('st-skipped'), shown(fmt.count(fig.skipped)));
}

function clockTime(epochS) {
  const d = new Date(epochS * 1000);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

function scopeText(fig) {
  if (fig.scope === 'none') return 'No stream since Tarrowvane started.';
  if (fig.scope === 'live') return fig.since === null ? 'Counted since the stream started.' : `Counted since the stream started at ${clockTime(fig.since)}.`;
  const when = fig.endedAt === null ? '' : ` at ${clockTime(fig.endedAt)}`;
  return `The stream ended${when}; its figures stay until the next stream starts.`;
}

// Connections the ingest closed or refused to stay within its bounds; '' when there were none.
function turnedAwayText(away) {
  if (!away || typeof away !== 'object') return '';
  const closed = Number.isFinite(away.closed) ? away.closed : 0;
  const refused = Number.isFinite(away.refused) ? away.refused : 0;
  if (closed <= 0 && refused <= 0) return '';
  return `${fmt.count(closed)} closed, ${fmt.count(refused)} refused (too many connections at once or too much unfinished data).`;
}

// The settings file could not be read at start: told once (until dismissed), with where the old file is.
let settingsResetDismissed = null;
function renderSettingsReset(u) {
  const valid = u && typeof u === 'object' && typeof u.file === 'string';
  const text = !valid ? '' : `Your settings file could not be read (${typeof u.reason === 'string' ? u.reason : 'unknown reason'}), `
    + 'so Tarrowvane started with default settings. '
    + (typeof u.kept_as === 'string' && u.kept_as
      ? `The old file is kept as ${u.kept_as}.`
      : `The old file is still at ${u.file}; the next saved change keeps it as tarrowvane_config.json.bad in the same folder.`);
  const banner = $('settings-reset-banner');
  banner.hidden = !text || text === settingsResetDismissed;
  setText($('settings-reset-text'), text);
}
$('settings-reset-close').addEventListener('click', () => {
  settingsResetDismissed = $('settings-reset-text').textContent;
  $('settings-reset-banner').hidden = true;
});

function showBanner(el, text, prefix) {
  const t = typeof text === 'string' ? text : '';
  el.hidden = !t;
  setText(el, t ? prefix + t : '');
}

function renderOffline() {
  $('service-banner').hidden = false;
  const pill = $('mode-pill');
  pill.dataset.mode = 'disconnected';
  pill.dataset.alert = '';
  setText($('mode-text'), 'Service offline');
  $('relay-banner').hidden = true;
  $('processing-btn').disabled = true;
}

const poller = pollStatus(POLL_MS, renderStatus, renderOffline);

// ---- processing ----
let armTimer = null;
function disarm() {
  const btn = $('processing-btn');
  clearTimeout(armTimer);
  armTimer = null;
  btn.classList.remove('btn-armed');
  const running = btn.dataset.running === '1';
  setText(btn, running ? 'Stop processing' : 'Start processing');
  btn.className = running ? 'btn btn-danger' : 'btn btn-primary';
}
$('processing-btn').addEventListener('click', async () => {
  const btn = $('processing-btn');
  if (btn.dataset.running === '1') {
    // Stopping ends the stream: ask for a second click.
    if (!btn.classList.contains('btn-armed')) {
      btn.classList.add('btn-armed');
      setText(btn, 'Click again to stop');
      armTimer = setTimeout(disarm, 4000);
      return;
    }
    disarm();
    await act(btn, () => api.stop(), 'Stream processing stopped');
  } else {
    await act(btn, () => api.start(), 'Stream processing started');
  }
});

// ---- delay ----
function delayError(text) {
  const el = $('delay-error');
  el.hidden = !text;
  setText(el, text || '');
  $('delay-input').setAttribute('aria-invalid', text ? 'true' : 'false');
}

async function applyDelay(ms, button) {
  const r = await act(button, () => api.setDelay(ms));
  if (r) toast(ms === 0 ? 'Delay removed' : `Delay set to ${fmt.delay(r.delay_ms)}`);
}

$('delay-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const raw = $('delay-input').value.trim();
  const ms = Number(raw);
  if (raw === '' || !Number.isFinite(ms)) return delayError('Enter the delay in milliseconds.');
  if (ms < 0) return delayError('The delay cannot be negative.');
  if (!Number.isInteger(ms)) return delayError('Use whole milliseconds.');
  if (ms > MAX_DELAY_MS) return delayError('The delay can be at most 24 hours (86,400,000 ms).');
  delayError('');
  await applyDelay(ms, $('delay-set'));
});
$('delay-input').addEventListener('input', () => delayError(''));
$('presets').addEventListener('click', (ev) => {
  const b = ev.target.closest('button[data-ms]');
  if (b) applyDelay(Number(b.dataset.ms), b);
});
$('skip-live').addEventListener('click', () => act($('skip-live'), () => api.skipToLive(), 'Skipped to live'));

// ---- destination ----
let forwardTarget = null; // GET /api/forward_target
let shownDest = null;     // the tab the user looks at
let keyRows = [];         // per-stream key editor: { index, masked, input }

function showDestTab(which) {
  shownDest = which;
  $('tab-direct').setAttribute('aria-checked', String(which === 'direct'));
  $('tab-custom').setAttribute('aria-checked', String(which === 'custom'));
  $('dest-direct').hidden = which !== 'direct';
  $('dest-custom').hidden = which !== 'custom';
  updateUseDirect();
}

function activeDest() {
  if (lastStatus && typeof lastStatus.use_custom_rtmp === 'boolean') return lastStatus.use_custom_rtmp ? 'custom' : 'direct';
  return forwardTarget && forwardTarget.use_custom_rtmp ? 'custom' : 'direct';
}

function updateUseDirect() {
  $('use-direct-row').hidden = !(shownDest === 'direct' && activeDest() === 'custom');
}

function renderDestination(s, relay) {
  const active = activeDest();
  $('tab-direct').querySelector('.active-mark').hidden = active !== 'direct';
  $('tab-custom').querySelector('.active-mark').hidden = active !== 'custom';
  if (shownDest === null) showDestTab(active);
  updateUseDirect();
  // An open (or retried) session keeps its destination; a change applies to the next session.
  const configured = typeof s.forward_server === 'string' ? s.forward_server : '';
  const session = relay.sessionServer;
  const next = session && configured && configured !== session ? configured : '';
  setText($('dest-label'), !session ? 'Streams go to' : { failing: 'Trying to reach', connecting: 'Connecting to' }[relay.state] || 'Sending to');
  setText($('dest-url'), session || configured || '—');
  $('dest-next').hidden = !next;
  setText($('dest-next-url'), next);
  setText($('st-destination'), next ? `${session} (next session: ${next})` : session || configured || '—');
  setText($('ingest-effective'), typeof s.twitch_server === 'string' ? s.twitch_server : '—');
  const tag = $('dest-key-tag');
  tag.className = `tag ${s.has_stream_key ? 'ok' : 'warn'}`;
  setText(tag, s.has_stream_key ? 'Key ready' : 'No key yet');
}

// Keys are only ever shown masked, exactly as the service returns them. `where` says where the
// key is kept: 'saved' (the settings file) or 'in memory only' (until Tarrowvane closes).
function keyStateText(el, hasKey, masked, where = 'saved') {
  el.textContent = '';
  if (!hasKey) {
    el.textContent = 'not set';
    return;
  }
  el.append(`${where} `);
  const m = document.createElement('span');
  m.className = 'mono';
  m.textContent = typeof masked === 'string' ? masked : '****';
  el.append(m);
}

async function loadIngestServer() {
  const server = await api.getIngestServer();
  $('ingest-input').value = typeof server.server === 'string' ? server.server : '';
}

async function loadForwardTarget() {
  const t = await api.getForwardTarget();
  $('custom-server').value = typeof t.custom_server === 'string' ? t.custom_server : '';
  $('custom-key').value = '';
  applyForwardTarget(t);
}

async function loadStreamKeys() {
  const k = await api.getStreamKeys();
  renderKeyRows(k.stream_keys);
}

async function loadDestination() {
  try {
    const [server, key, target, keys] = await Promise.all([
      api.getIngestServer(), api.getStreamKey(), api.getForwardTarget(), api.getStreamKeys(),
    ]);
    $('ingest-input').value = typeof server.server === 'string' ? server.server : '';
    keyStateText($('key-state'), key.has_key === true, key.stream_key_masked, 'in memory only');
    applyForwardTarget(target);
    renderKeyRows(keys.stream_keys);
  } catch (e) {
    toast(`Could not load the destination settings: ${e.message}`, 'error');
  }
}

function applyForwardTarget(t) {
  forwardTarget = t;
  if (document.activeElement !== $('custom-server')) {
    $('custom-server').value = typeof t.custom_server === 'string' ? t.custom_server : '';
  }
  keyStateText($('custom-key-state'), t.has_custom_stream_key === true, t.custom_stream_key_masked);
  $('custom-key-hint').hidden = t.has_custom_stream_key !== true;
  $('custom-key').placeholder = t.has_custom_stream_key ? 'Leave empty to keep the saved key' : 'Paste the stream key';
  updateUseDirect();
}

// Where the streams go after a saved change: at once when no session is open or retried,
// otherwise from the next session, while the one under way keeps its destination.
async function destinationSaved(what, server) {
  const s = await api.status().catch(() => lastStatus);
  const applies = s ? view.whenChangeApplies(view.relayOf(s)) : '';
  const where = typeof server === 'string' && server ? server : '';
  if (applies) toast(`${what}${where ? `: ${where}` : ''}. ${applies}`);
  else if (s && s.is_connected === true && where) toast(`Now sending to ${where}`);
  else toast(where ? `${what}: the next stream goes to ${where}` : what);
}

$('tab-direct').addEventListener('click', () => showDestTab('direct'));
$('tab-custom').addEventListener('click', () => showDestTab('custom'));
$('tab-direct').parentElement.addEventListener('keydown', (ev) => {
  if (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight') {
    const next = shownDest === 'direct' ? 'custom' : 'direct';
    showDestTab(next);
    $(`tab-${next}`).focus();
    ev.preventDefault();
  }
});

$('ingest-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const btn = ev.submitter || null;
  const r = await saveSettings(btn, () => api.setIngestServer($('ingest-input').value.trim()), loadIngestServer);
  if (r) {
    $('ingest-input').value = typeof r.server === 'string' ? r.server : '';
    setText($('ingest-effective'), r.effective_server || '—');
    const what = r.server ? 'Ingest server saved' : 'Ingest server set to automatic';
    if (activeDest() === 'direct') await destinationSaved(what, r.effective_server);
    else toast(what);
  }
});

async function saveStreamKey(key, button) {
  const r = await act(button, () => api.setStreamKey(key));
  if (!r) return;
  $('key-input').value = '';
  const k = await api.getStreamKey().catch(() => null);
  if (k) keyStateText($('key-state'), k.has_key === true, k.stream_key_masked, 'in memory only');
  toast(r.has_key ? 'Stream key set, kept in memory only' : 'Stream key cleared');
}
$('key-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const key = $('key-input').value.trim();
  if (!key) {
    toast('Paste a stream key first, or use Clear.', 'error');
    return;
  }
  saveStreamKey(key, ev.submitter || null);
});
$('key-clear').addEventListener('click', () => saveStreamKey('', $('key-clear')));

$('custom-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const server = $('custom-server').value.trim();
  const key = $('custom-key').value.trim();
  if (!server) {
    toast('Enter the RTMP server address.', 'error');
    $('custom-server').focus();
    return;
  }
  if (!key && !(forwardTarget && forwardTarget.has_custom_stream_key)) {
    toast('Enter the stream key for this server.', 'error');
    $('custom-key').focus();
    return;
  }
  const body = { use_custom_rtmp: true, custom_server: server };
  if (key) body.custom_stream_key = key;
  const r = await saveSettings($('custom-save'), () => api.setForwardTarget(body), loadForwardTarget);
  if (!r) return;
  $('custom-key').value = '';
  const t = await api.getForwardTarget().catch(() => null);
  if (t) applyForwardTarget(t);
  await destinationSaved('Destination saved', r.forward_server);
});

$('use-direct').addEventListener('click', async () => {
  // Keep the saved custom server: switching modes must not erase it.
  const body = { use_custom_rtmp: false, custom_server: forwardTarget && typeof forwardTarget.custom_server === 'string' ? forwardTarget.custom_server : '' };
  const r = await saveSettings($('use-direct'), () => api.setForwardTarget(body), loadForwardTarget);
  if (!r) return;
  const t = await api.getForwardTarget().catch(() => null);
  if (t) applyForwardTarget(t);
  await destinationSaved('Twitch direct chosen', r.forward_server);
});

// Per-stream keys: the service replaces the whole list on save and only ever shows masks,
// so a saved key has to be typed again to be kept (the editor refuses to drop one silently).
function nextIndex() {
  let n = 0;
  for (const r of keyRows) {
    const v = Number(r.index);
    if (Number.isInteger(v) && v >= n) n = v + 1;
  }
  return String(n);
}

function streamName(index) {
  const v = Number(index);
  return Number.isInteger(v) && v >= 0 && String(v) === index ? `Stream ${v + 1}` : `Stream ${index}`;
}

function drawKeyRows() {
  const list = $('keys-list');
  list.textContent = '';
  if (keyRows.length === 0) {
    const p = document.createElement('p');
    p.className = 'empty';
    p.textContent = 'No per-stream keys.';
    list.appendChild(p);
    return;
  }
  for (const row of keyRows) {
    const wrap = document.createElement('div');
    wrap.className = 'key-row';
    const name = document.createElement('label');
    name.className = 'key-name';
    name.textContent = streamName(row.index);
    const id = `stream-key-${row.index.replace(/[^A-Za-z0-9_-]/g, '_')}`;
    name.htmlFor = id;
    row.input.id = id;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn btn-sm btn-ghost';
    remove.textContent = 'Remove';
    remove.setAttribute('aria-label', `Remove ${streamName(row.index)}`);
    remove.addEventListener('click', () => {
      keyRows = keyRows.filter((r) => r !== row);
      drawKeyRows();
    });
    wrap.append(name, row.input, remove);
    list.appendChild(wrap);
  }
}

function keyInput(masked) {
  const input = document.createElement('input');
  input.type = 'password';
  input.autocomplete = 'new-password';
  input.spellcheck = false;
  input.placeholder = masked ? `Saved ${masked} · type it again to keep it` : 'Stream key';
  return input;
}

function renderKeyRows(table) {
  keyRows = [];
  if (table && typeof table === 'object' && !Array.isArray(table)) {
    for (const [index, masked] of Object.entries(table)) {
      keyRows.push({ index, masked: typeof masked === 'string' ? masked : '****', input: keyInput(typeof masked === 'string' ? masked : '****') });
    }
  }
  drawKeyRows();
}

$('keys-add').addEventListener('click', () => {
  const row = { index: nextIndex(), masked: null, input: keyInput(null) };
  keyRows.push(row);
  drawKeyRows();
  row.input.focus();
});

async function saveKeys(table, button) {
  const r = await saveSettings(button, () => api.setStreamKeys(table), loadStreamKeys);
  if (!r) return;
  const k = await api.getStreamKeys().catch(() => null);
  if (k) renderKeyRows(k.stream_keys);
  toast(r.stream_keys_count === 1 ? '1 stream key saved' : `${r.stream_keys_count} stream keys saved`);
}

$('keys-save').addEventListener('click', () => {
  const table = {};
  for (const row of keyRows) {
    const v = row.input.value.trim();
    if (!v) {
      row.input.setAttribute('aria-invalid', 'true');
      row.input.focus();
      toast(`Enter the key for ${streamName(row.index)}, or remove that row.`, 'error');
      return;
    }
    row.input.removeAttribute('aria-invalid');
    table[row.index] = v;
  }
  saveKeys(table, $('keys-save'));
});
let clearArmed = null;
$('keys-clear').addEventListener('click', () => {
  const btn = $('keys-clear');
  if (!clearArmed) {
    setText(btn, 'Click again to remove all');
    clearArmed = setTimeout(() => { clearArmed = null; setText(btn, 'Remove all'); }, 4000);
    return;
  }
  clearTimeout(clearArmed);
  clearArmed = null;
  setText(btn, 'Remove all');
  saveKeys({}, btn);
});

// ---- overlay editor ----
const ov = {
  position: $('ov-position'), size: $('ov-size'), visibility: $('ov-visibility'),
  label_live: $('ov-label-live'), label_building: $('ov-label-building'), label_delayed: $('ov-label-delayed'),
  accent_live: $('ov-accent-live'), accent_building: $('ov-accent-building'), accent_delayed: $('ov-accent-delayed'),
  bg_opacity: $('ov-opacity'), blur_intensity: $('ov-blur'), border_radius: $('ov-radius'),
  show_dot: $('ov-dot'), pulse_animation: $('ov-pulse'), entrance_animation: $('ov-entrance'),
};

function sixDigit(hex) {
  return hex.length === 4 ? `#${hex[1]}${hex[1]}${hex[2]}${hex[2]}${hex[3]}${hex[3]}` : hex;
}

function fillOverlayForm(raw) {
  const s = sanitizeOverlay(raw);
  for (const k of OVERLAY_KEYS) {
    const el = ov[k];
    if (el.type === 'checkbox') el.checked = s[k];
    else if (el.type === 'color') el.value = sixDigit(s[k]);
    else el.value = String(s[k]);
  }
  updateOverlayOutputs();
}

function readOverlayForm() {
  const out = {};
  for (const k of OVERLAY_KEYS) {
    const el = ov[k];
    if (el.type === 'checkbox') out[k] = el.checked;
    else if (el.type === 'range') out[k] = Number(el.value);
    else out[k] = el.value;
  }
  return sanitizeOverlay(out);
}

function updateOverlayOutputs() {
  setText($('ov-opacity-out'), `${Math.round(Number(ov.bg_opacity.value) * 100)} %`);
  setText($('ov-blur-out'), `${ov.blur_intensity.value} px`);
  setText($('ov-radius-out'), `${ov.border_radius.value} px`);
}

const previewUpdaters = ['live', 'building_delay', 'delayed'].map((mode) => {
  const host = document.createElement('div');
  $('overlay-preview').appendChild(host);
  const update = createChip(host);
  return (settings) => update(settings, { mode, delayMs: 5000, bufferedMs: 3000 });
});

function drawPreview() {
  updateOverlayOutputs();
  const s = readOverlayForm();
  for (const u of previewUpdaters) u(s);
}

$('overlay-form').addEventListener('input', drawPreview);
$('overlay-form').addEventListener('change', drawPreview);
$('overlay-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const r = await saveSettings($('overlay-save'), () => api.setOverlay(readOverlayForm()), loadOverlay, 'Overlay saved');
  if (r && r.settings) {
    fillOverlayForm(r.settings);
    drawPreview();
  }
});
$('overlay-reset').addEventListener('click', async () => {
  const r = await saveSettings($('overlay-reset'), () => api.setOverlay({ ...OVERLAY_DEFAULTS }), loadOverlay, 'Overlay reset to defaults');
  if (r && r.settings) {
    fillOverlayForm(r.settings);
    drawPreview();
  }
});

async function loadOverlay() {
  try {
    fillOverlayForm(await api.getOverlay());
  } catch (e) {
    fillOverlayForm(OVERLAY_DEFAULTS);
    toast(`Could not load the overlay settings: ${e.message}`, 'error');
  }
  drawPreview();
}

setText($('overlay-url'), `${location.origin}/stream`);
setText($('dock-url'), `${location.origin}/dock`);
setText($('onboarding-overlay-url'), `${location.origin}/stream`);
for (const b of document.querySelectorAll('button[data-copy]')) {
  b.addEventListener('click', async () => {
    const text = $(b.dataset.copy).textContent;
    try {
      await navigator.clipboard.writeText(text);
      toast('Copied');
    } catch (e) {
      const range = document.createRange();
      range.selectNodeContents($(b.dataset.copy));
      const sel = getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      toast('Press Ctrl+C to copy the selected address.');
    }
  });
}

// ---- onboarding ----
async function loadOnboarding() {
  try {
    const r = await api.getOnboarding();
    $('onboarding').hidden = r.twitter_prompt_seen === true;
  } catch (e) {
    $('onboarding').hidden = true;
  }
}
$('onboarding-done').addEventListener('click', async () => {
  const r = await saveSettings($('onboarding-done'), () => api.setOnboarding({ twitter_prompt_seen: true }), loadOnboarding);
  if (r) $('onboarding').hidden = true;
});
$('onboarding-later').addEventListener('click', () => { $('onboarding').hidden = true; });

// ---- updates ----
// The notice follows the status reply's `update_available`; install and dismiss go through
// the desktop program's bridge, which only exists inside its window.
const update = { version: null, dismissed: null, hidden: null, installing: false, error: '' };

function renderUpdate(u, currentVersion) {
  const valid = u && typeof u === 'object' && typeof u.version === 'string' && u.version !== '';
  if (!valid) {
    update.dismissed = null;
    update.version = null;
  }
  if (!valid || update.dismissed === u.version || update.hidden === u.version) {
    renderUpdateErrorOnly();
    return;
  }
  const failed = u.failed_attempt === true;
  const withBridge = bridge.available();
  update.version = u.version;
  const notice = $('update-notice');
  notice.hidden = false;
  notice.classList.toggle('failed', failed);
  setText($('update-title'), failed ? `The update to version ${u.version} did not finish` : `Version ${u.version} is available`);
  let text = failed
    ? `The installer was started, but this is still version ${currentVersion || 'the old version'}.`
    : `You are running version ${currentVersion || 'unknown'}.`;
  if (!withBridge) text += ' Open the Tarrowvane desktop app to install it.';
  else if (update.installing) text = 'Downloading and checking the update… Tarrowvane closes when the installer starts.';
  setText($('update-text'), text);
  const notes = typeof u.release_notes === 'string' ? u.release_notes.trim() : '';
  $('update-notes').hidden = !notes || failed;
  setText($('update-notes'), notes);
  const install = $('update-install');
  install.hidden = !withBridge;
  install.disabled = update.installing;
  setText(install, update.installing ? 'Installing…' : failed || update.error ? 'Try again' : 'Install update');
  $('update-dismiss').hidden = !withBridge;
  $('update-dismiss').disabled = update.installing;
  setText($('update-dismiss'), failed ? 'Dismiss' : 'Later');
  $('update-hide').hidden = withBridge;
  showUpdateErrorText();
}

// No announced update in view: the notice shows an installation error on its own, or nothing.
function renderUpdateErrorOnly() {
  const notice = $('update-notice');
  notice.hidden = !update.error;
  if (!update.error) return;
  notice.classList.add('failed');
  setText($('update-title'), 'The update failed');
  setText($('update-text'), '');
  $('update-notes').hidden = true;
  for (const id of ['update-install', 'update-dismiss', 'update-hide']) $(id).hidden = true;
  showUpdateErrorText();
}

function showUpdateErrorText() {
  const el = $('update-error');
  el.hidden = !update.error;
  setText(el, update.error);
  $('update-error-close').hidden = !update.error;
}

function rerenderUpdate() {
  renderUpdate(lastStatus ? lastStatus.update_available : null, lastStatus && typeof lastStatus.version === 'string' ? lastStatus.version : '');
}

function failUpdate(message) {
  update.installing = false;
  update.error = Array.from(String(message === undefined || message === null ? '' : message)).slice(0, 300).join('') || 'The update failed.';
  update.dismissed = null;
  update.hidden = null;
  rerenderUpdate();
}

$('update-install').addEventListener('click', async () => {
  update.installing = true;
  update.error = '';
  rerenderUpdate();
  let started;
  try {
    started = (await bridge.installUpdate()) === true;
  } catch (e) {
    failUpdate('The update could not be started.');
    return;
  }
  // Started: the download runs in the program, and a failure comes back through
  // showUpdateError. Otherwise the program has no installer to fetch for this version.
  if (!started) failUpdate('This update cannot be installed now. Restart Tarrowvane to check for updates again.');
});

$('update-dismiss').addEventListener('click', async () => {
  update.dismissed = update.version;
  update.error = '';
  $('update-notice').hidden = true;
  try {
    await bridge.dismissUpdate();
  } catch (e) {
    toast('The update could not be dismissed.', 'error');
  }
  poller.refresh();
});

$('update-hide').addEventListener('click', () => {
  update.hidden = update.version;
  $('update-notice').hidden = true;
});

$('update-error-close').addEventListener('click', () => {
  update.error = '';
  rerenderUpdate();
});

// Called by the desktop program when an update installation failed; the text is shown as is.
window.showUpdateError = function showUpdateError(message) {
  failUpdate(message);
};

// ---- desktop app card (bridge only) ----
let bridgeCardReady = false;
async function refreshBridgeCard() {
  const have = bridge.available();
  $('app-card').hidden = !have;
  if (!have || bridgeCardReady) return;
  bridgeCardReady = true;
  // Without a tray the program starts as a minimised window instead.
  setText($('startup-hint'), bridge.trayAvailable()
    ? 'Starts minimised to the tray when you log in.'
    : 'Starts as a minimised window when you log in (no system tray was found).');
  const toggle = $('startup-toggle');
  toggle.disabled = true;
  try {
    toggle.checked = await bridge.getStartupEnabled();
  } catch (e) {
    toggle.checked = false;
  } finally {
    toggle.disabled = false;
  }
}

$('startup-toggle').addEventListener('change', async () => {
  const toggle = $('startup-toggle');
  const wanted = toggle.checked;
  toggle.disabled = true;
  try {
    await bridge.setStartupEnabled(wanted);
    const now = await bridge.getStartupEnabled();
    toggle.checked = now;
    if (now !== wanted) toast('The start-up entry could not be changed.', 'error');
    else toast(now ? 'Tarrowvane will start with your session' : 'Tarrowvane will not start with your session');
  } catch (e) {
    toggle.checked = !wanted;
    toast('The start-up setting could not be saved.', 'error');
  } finally {
    toggle.disabled = false;
  }
});

$('quit-btn').addEventListener('click', async () => {
  const btn = $('quit-btn');
  if (!btn.classList.contains('btn-armed')) {
    btn.classList.add('btn-armed');
    setText(btn, 'Click again to quit');
    setTimeout(() => { btn.classList.remove('btn-armed'); setText(btn, 'Quit Tarrowvane'); }, 4000);
    return;
  }
  btn.disabled = true;
  try {
    await bridge.requestQuit();
  } catch (e) {
    btn.disabled = false;
    toast('Tarrowvane could not quit.', 'error');
  }
});

// ---- start ----
refreshBridgeCard();
loadDestination();
loadOverlay();
loadOnboarding();
