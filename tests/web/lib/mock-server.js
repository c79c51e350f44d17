'use strict';
// A stand-in for the service's HTTP face: serves the page folder and fakes the JSON API with
// the service's reply shapes, so the pages can be driven without the real program (the page
// bridge tests, and state the real program cannot easily be put in, such as a pending update).
// Tests change its state through POST /__mock/state and read recorded requests from /__mock/log.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const WEB_DIR = path.resolve(__dirname, '..', '..', '..', 'web');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/vnd.microsoft.icon',
};

const OVERLAY_DEFAULTS = {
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
};

function mask(key) {
  const chars = Array.from(key);
  return chars.length > 4 ? '***' + chars.slice(-4).join('') : '****';
}

function truth(v) {
  if (v === null || v === undefined || v === false || v === 0 || v === '') return false;
  if (Array.isArray(v)) return v.length > 0;
  if (typeof v === 'object') return Object.keys(v).length > 0;
  return true;
}

function initialState() {
  return {
    connected: false,
    running: true,
    delay_ms: 0,
    mode: 'disconnected',
    overlay_mode: null, // null: derived like the service does
    is_building: false,
    update_available: null,
    ingest_host: '',
    stream_key: '',
    use_custom_rtmp: false,
    custom_server: '',
    custom_key: '',
    custom_keys: {},
    overlay: { ...OVERLAY_DEFAULTS },
    twitter_prompt_seen: false,
    extra_status: {},
    fail: {}, // path -> [status, error text]: the next POST there fails so
  };
}

function ingestUrl(s) {
  if (!s.ingest_host) return 'rtmp://live.twitch.tv/app';
  let u = s.ingest_host;
  if (!u.startsWith('rtmp://')) u = 'rtmp://' + u;
  if (!u.endsWith('/app')) u += '/app';
  return u;
}

function forwardUrl(s) {
  const c = s.custom_server.trim();
  if (s.use_custom_rtmp && c) return /^rtmps?:\/\//.test(c) ? c : 'rtmp://' + c;
  return ingestUrl(s);
}

function status(s) {
  const overlayMode = s.overlay_mode
    || (!s.connected ? 'disconnected' : s.is_building ? 'building_delay' : s.delay_ms > 0 ? 'delayed' : 'live');
  const key = s.use_custom_rtmp ? s.custom_key.trim() : s.stream_key;
  return {
    is_connected: s.connected,
    is_running: s.running,
    mode: s.mode,
    overlay_mode: overlayMode,
    target_delay_ms: s.delay_ms,
    current_delay_ms: s.delay_ms,
    is_building: s.is_building,
    packets_received: 0,
    packets_sent: 0,
    packets_dropped: 0,
    packets_lost_total: 0,
    forward_gap_packets: 0,
    packet_loss_pct: 0.0,
    bytes_received: 0,
    bytes_sent: 0,
    video_frames: 0,
    audio_frames: 0,
    buffer_duration_ms: 0,
    start_time: null,
    uptime_seconds: 0,
    version: '3.5.0',
    update_available: s.update_available,
    is_forwarding: false,
    twitch_server: ingestUrl(s),
    forward_server: forwardUrl(s),
    use_custom_rtmp: s.use_custom_rtmp,
    has_stream_key: key !== '',
    active_streams: 0,
    overlay: s.overlay,
    encoder_url: 'rtmp://127.0.0.1:1935/live',
    figures: {
      scope: 'none', since: null, ended_at: null, received: 0, released: 0, dropped: 0, not_forwarded: 0,
      forwarded: 0, forwarded_bytes: 0, lost: 0, loss_pct: 0.0,
    },
    relay: { state: 'idle', error: null, next_attempt_in_s: null, attempts: 0, queued_ms: 0, session_server: null },
    ...s.extra_status,
  };
}

function send(res, code, obj) {
  const body = JSON.stringify(obj);
  res.writeHead(code, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(body);
}

function serveFile(res, name, head) {
  const file = path.join(WEB_DIR, name);
  if (!file.startsWith(WEB_DIR + path.sep)) return send(res, 404, {});
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(head ? undefined : data);
  });
}

function handleApi(s, method, route, body, res) {
  const bad = (text) => send(res, 400, { success: false, error: text });
  if (method === 'POST' && s.fail[route]) {
    const [code, text] = s.fail[route];
    delete s.fail[route];
    return send(res, code, { success: false, error: text });
  }
  const key = `${method} ${route}`;
  switch (key) {
    case 'GET /api/status':
      return send(res, 200, status(s));
    case 'POST /api/set_delay': {
      if (body === undefined) return bad('Invalid JSON');
      const v = body.delay_ms === undefined ? 0 : body.delay_ms;
      if (typeof v !== 'number' && typeof v !== 'boolean') return bad('delay_ms must be a number');
      const ms = Math.trunc(Math.max(0, Number(v)));
      if (ms > 86400000) return bad('delay_ms must not exceed 86400000 (24 hours)');
      const prev = s.delay_ms;
      s.delay_ms = ms;
      s.mode = ms === 0 ? (s.connected ? 'live' : 'disconnected') : ms > prev ? 'building_delay' : 'delayed';
      return send(res, 200, { success: true, delay_ms: ms, mode: s.mode });
    }
    case 'POST /api/skip_to_live':
      s.delay_ms = 0;
      s.mode = s.connected ? 'live' : 'disconnected';
      return send(res, 200, { success: true, message: 'Skipped to live' });
    case 'POST /api/start':
      s.running = true;
      return send(res, 200, { success: true, message: 'Stream processing started' });
    case 'POST /api/stop':
      s.running = false;
      return send(res, 200, { success: true, message: 'Stream processing stopped' });
    case 'GET /api/twitch_server':
      return send(res, 200, { server: s.ingest_host });
    case 'POST /api/twitch_server':
      if (body.server !== undefined && typeof body.server !== 'string') return bad('server must be a string');
      s.ingest_host = body.server || '';
      return send(res, 200, { success: true, server: s.ingest_host, effective_server: ingestUrl(s) });
    case 'GET /api/stream_key':
      return send(res, 200, { stream_key_masked: mask(s.stream_key), has_key: s.stream_key !== '' });
    case 'POST /api/stream_key':
      if (body.stream_key !== undefined && typeof body.stream_key !== 'string') return bad('stream_key must be a string');
      s.stream_key = body.stream_key || '';
      return send(res, 200, { success: true, has_key: truth(s.stream_key) });
    case 'GET /api/forward_target':
      return send(res, 200, {
        use_custom_rtmp: s.use_custom_rtmp,
        twitch_server: s.ingest_host,
        custom_server: s.custom_server,
        custom_stream_key_masked: s.custom_key ? mask(s.custom_key) : '',
        has_custom_stream_key: s.custom_key !== '',
      });
    case 'POST /api/forward_target': {
      const use = truth(body.use_custom_rtmp);
      const server = truth(body.custom_server) ? String(body.custom_server).trim() : '';
      const k = truth(body.custom_stream_key) ? String(body.custom_stream_key).trim() : '';
      if (use && !server) return bad('custom_server is required when custom RTMP is enabled');
      if (use && !k && !s.custom_key.trim()) return bad('custom_stream_key is required when custom RTMP is enabled');
      s.use_custom_rtmp = use;
      s.custom_server = server;
      if (k) s.custom_key = k;
      const fk = s.use_custom_rtmp ? s.custom_key.trim() : s.stream_key;
      return send(res, 200, { success: true, use_custom_rtmp: use, forward_server: forwardUrl(s), has_stream_key: fk !== '' });
    }
    case 'GET /api/stream_keys': {
      const out = {};
      for (const [i, k] of Object.entries(s.custom_keys)) out[i] = mask(k);
      return send(res, 200, { stream_keys: out, use_custom_rtmp: s.use_custom_rtmp });
    }
    case 'POST /api/stream_keys': {
      const keys = body.stream_keys === undefined ? {} : body.stream_keys;
      if (!keys || typeof keys !== 'object' || Array.isArray(keys)) return bad('stream_keys must be a dictionary');
      s.custom_keys = {};
      for (const [i, k] of Object.entries(keys)) if (truth(k)) s.custom_keys[i] = String(k).trim();
      return send(res, 200, { success: true, stream_keys_count: Object.keys(s.custom_keys).length });
    }
    case 'GET /api/overlay_settings':
      return send(res, 200, s.overlay);
    case 'POST /api/overlay_settings':
      if (!body || typeof body !== 'object' || Array.isArray(body)) return bad('overlay settings must be an object');
      for (const k of Object.keys(OVERLAY_DEFAULTS)) if (k in body) s.overlay[k] = body[k];
      return send(res, 200, { success: true, settings: s.overlay });
    case 'GET /api/onboarding':
      return send(res, 200, { twitter_prompt_seen: s.twitter_prompt_seen });
    case 'POST /api/onboarding':
      if ('twitter_prompt_seen' in body) s.twitter_prompt_seen = truth(body.twitter_prompt_seen);
      else if ('never_ask_again' in body) s.twitter_prompt_seen = truth(body.never_ask_again);
      else s.twitter_prompt_seen = true;
      return send(res, 200, { success: true, twitter_prompt_seen: s.twitter_prompt_seen });
    default:
      return send(res, 404, { success: false, error: 'Not found' });
  }
}

// Starts the mock on a free loopback port. Resolves to { url, port, state, log, close }.
function startMockServer() {
  const mock = { state: initialState(), log: [] };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body;
      try {
        body = raw ? JSON.parse(raw) : undefined;
      } catch (e) {
        body = undefined;
      }
      const route = url.pathname;
      if (route === '/__mock/state' && req.method === 'POST') {
        Object.assign(mock.state, body || {});
        return send(res, 200, { success: true });
      }
      if (route.startsWith('/api/')) {
        mock.log.push({ method: req.method, path: route, body, origin: req.headers.origin || null });
        if (req.method === 'POST' && body === undefined && raw !== '') {
          return send(res, route === '/api/set_delay' ? 400 : 500, { success: false, error: 'Invalid JSON' });
        }
        return handleApi(mock.state, req.method, route, body === undefined ? {} : body, res);
      }
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        res.writeHead(405);
        return res.end();
      }
      const page = { '/': 'index.html', '/stream': 'obs.html', '/dock': 'dock.html' }[route];
      return serveFile(res, page || decodeURIComponent(route.slice(1)), req.method === 'HEAD');
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        port,
        url: `http://127.0.0.1:${port}`,
        get state() { return mock.state; },
        log: mock.log,
        reset() {
          mock.state = initialState();
          mock.log.length = 0;
        },
        close: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
      });
    });
  });
}

module.exports = { startMockServer, OVERLAY_DEFAULTS };

if (require.main === module) {
  // Manual use: node lib/mock-server.js  (prints the address, serves until interrupted)
  startMockServer().then((m) => console.log(m.url));
}
