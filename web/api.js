// Client of the service's JSON API. The pages are served by the service itself, so every
// request is same-origin; the service refuses state changes from any other origin.

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

const TIMEOUT_MS = 8000;

async function request(method, path, body) {
  const init = { method, cache: 'no-store', headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
  init.signal = abort.signal;
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError('The Tarrowvane service is not reachable.', 0);
  } finally {
    clearTimeout(timer);
  }
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null; // an error page that is not JSON
  }
  if (!res.ok || data === null || (typeof data === 'object' && data.success === false)) {
    const text = data && typeof data.error === 'string' && data.error ? data.error : `Request failed (HTTP ${res.status})`;
    throw new ApiError(text, res.status);
  }
  return data;
}

const get = (path) => request('GET', path);
const post = (path, body) => request('POST', path, body === undefined ? {} : body);

export const api = {
  status: () => get('/api/status'),
  setDelay: (delayMs) => post('/api/set_delay', { delay_ms: delayMs }),
  skipToLive: () => post('/api/skip_to_live'),
  start: () => post('/api/start'),
  stop: () => post('/api/stop'),
  getIngestServer: () => get('/api/twitch_server'),
  setIngestServer: (server) => post('/api/twitch_server', { server }),
  getStreamKey: () => get('/api/stream_key'),
  setStreamKey: (key) => post('/api/stream_key', { stream_key: key }),
  getForwardTarget: () => get('/api/forward_target'),
  setForwardTarget: (target) => post('/api/forward_target', target),
  getStreamKeys: () => get('/api/stream_keys'),
  setStreamKeys: (keys) => post('/api/stream_keys', { stream_keys: keys }),
  getOverlay: () => get('/api/overlay_settings'),
  setOverlay: (settings) => post('/api/overlay_settings', settings),
  getOnboarding: () => get('/api/onboarding'),
  setOnboarding: (body) => post('/api/onboarding', body),
};

// Polls the status route; `onStatus(status)` or `onError(error)` after every request.
// Requests never overlap, and a slow reply delays the next poll rather than piling up.
export function pollStatus(intervalMs, onStatus, onError) {
  let stopped = false;
  let timer = null;
  let kicked = false;
  async function tick() {
    timer = null;
    kicked = false;
    try {
      const status = await api.status();
      if (!stopped) onStatus(status);
    } catch (e) {
      if (!stopped && onError) onError(e);
    }
    if (!stopped && timer === null) timer = setTimeout(tick, kicked ? 0 : intervalMs);
  }
  tick();
  return {
    // Ask for a fresh status soon (after a change made by the page).
    refresh() {
      if (stopped) return;
      if (timer !== null) {
        clearTimeout(timer);
        timer = setTimeout(tick, 0);
      } else {
        kicked = true;
      }
    },
    stop() {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
    },
  };
}
