// What the control page and the dock say about the destination and the stream's figures, read
// from one status reply. Both pages word it the same way.
import * as fmt from './format.js';

const RELAY_STATES = new Set(['idle', 'no_destination', 'connecting', 'forwarding', 'slow', 'failing']);
const SCOPES = new Set(['none', 'live', 'ended']);

const str = (v) => (typeof v === 'string' ? v : '');
const num = (v) => (Number.isFinite(v) ? v : null);

// The destination's state: { state, error, nextAttemptS, queuedMs, sessionServer, reason }.
export function relayOf(s) {
  const r = s && s.relay && typeof s.relay === 'object' ? s.relay : {};
  return {
    state: RELAY_STATES.has(r.state) ? r.state : 'idle',
    error: str(r.error),
    nextAttemptS: num(r.next_attempt_in_s),
    queuedMs: fmt.int(r.queued_ms),
    sessionServer: str(r.session_server),
    // Why no session opens yet (the encoder sends no video, or not its size).
    reason: r.state === 'connecting' ? str(r.reason) : '',
  };
}

// Seconds to the next attempt as the pages say it.
function nextAttemptText(relay) {
  if (relay.nextAttemptS === null) return '';
  const s = Math.ceil(relay.nextAttemptS);
  return s <= 0 ? 'Trying again now.' : `Next attempt in ${s} s.`;
}

// The alert both pages put at the top: '' while the destination keeps up.
export function relayAlert(relay) {
  if (relay.state === 'failing') {
    const where = relay.sessionServer ? ` ${relay.sessionServer}` : '';
    const why = relay.error ? `: ${relay.error.replace(/\.$/, '')}` : '';
    return `Not reaching the destination${where}${why}. ${nextAttemptText(relay)}`.trim();
  }
  if (relay.state === 'slow') {
    return `The destination is falling behind: ${fmt.delay(relay.queuedMs)} of media waiting.`;
  }
  if (relay.reason) return `${relay.reason.replace(/\.$/, '')}.`;
  return '';
}

// The short form for the pill and the headline; '' while the destination keeps up.
export function relayTrouble(relay) {
  if (relay.reason) return 'Waiting for video';
  return { failing: 'Not reaching the destination', slow: 'Destination falling behind' }[relay.state] || '';
}

// Level of a trouble: 'bad' while failing, 'warn' while slow or waiting for video, '' otherwise.
export function troubleLevel(relay) {
  if (relay.reason) return 'warn';
  return { failing: 'bad', slow: 'warn' }[relay.state] || '';
}

// The encoder's side: nothing can connect while processing is stopped (or its port could not
// be opened).
export function encoderText(s) {
  if (s.is_running === false) return 'Stopped';
  return s.is_connected === true ? 'Connected' : 'Waiting';
}

export const RELAY_TEXT = {
  idle: 'Idle',
  no_destination: 'No destination',
  connecting: 'Connecting',
  forwarding: 'Forwarding',
  slow: 'Falling behind',
  failing: 'Reconnecting',
};

// The run's figures: which run they belong to, and the loss with a breakdown that adds up.
export function figuresOf(s) {
  const f = s && s.figures && typeof s.figures === 'object' ? s.figures : {};
  const lost = fmt.int(s.packets_lost_total);
  const dropped = fmt.int(s.packets_dropped);
  const notForwarded = fmt.int(f.not_forwarded) + fmt.int(s.forward_gap_packets);
  return {
    scope: SCOPES.has(f.scope) ? f.scope : 'none',
    since: num(f.since),
    endedAt: num(f.ended_at),
    lossPct: Number.isFinite(s.packet_loss_pct) ? s.packet_loss_pct : 0,
    lost,
    dropped,
    notForwarded,
    forwarded: Number.isFinite(s.forward_packets_sent) ? s.forward_packets_sent : fmt.int(f.forwarded),
    forwardedBytes: Number.isFinite(s.forward_bytes_sent) ? s.forward_bytes_sent : fmt.int(f.forwarded_bytes),
    repeated: fmt.int(f.repeated),
    skipped: fmt.int(f.skipped),
  };
}

// The loss as sent; a loss too small to show at one decimal is not shown as none.
export function lossText(fig) {
  if (fig.scope === 'none') return '—';
  return fig.lost > 0 && fig.lossPct < 0.05 ? '< 0.1 %' : fmt.percent(fig.lossPct);
}

// The run's uptime: it stops with the stream, and is said to have.
export function uptimeText(fig, seconds) {
  if (fig.scope === 'none') return '—';
  return fig.scope === 'ended' ? `${fmt.clock(seconds)} (ended)` : fmt.clock(seconds);
}

export function lossLevel(pct) {
  return pct < 1 ? 'ok' : pct < 5 ? 'warn' : 'bad';
}

// While the destination fails, what waits for it is not lost yet, and not delivered either.
export function lossBreakdown(fig, relay) {
  if (fig.scope === 'none') return 'No stream yet';
  const failing = relay.state === 'failing';
  const lost = fig.lost === 0
    ? `No packet lost${failing ? ' yet' : ''}`
    : `${fmt.count(fig.lost)} packet${fig.lost === 1 ? '' : 's'} lost (${fmt.count(fig.dropped)} dropped, ${fmt.count(fig.notForwarded)} not forwarded)`;
  return failing && relay.queuedMs > 0 ? `${lost}; ${fmt.delay(relay.queuedMs)} of media waiting` : lost;
}

// The worse of two levels.
export function worse(a, b) {
  const rank = { '': 0, none: 0, ok: 1, warn: 2, bad: 3 };
  return (rank[b] || 0) > (rank[a] || 0) ? b : a;
}

// What a saved destination change does to the stream under way; '' when no session is open or
// being retried (the change then applies at once).
export function whenChangeApplies(relay) {
  if (!relay.sessionServer) return '';
  if (relay.state === 'failing') {
    if (relay.nextAttemptS !== null && Math.ceil(relay.nextAttemptS) > 0) {
      return `It applies at the next attempt, in ${Math.ceil(relay.nextAttemptS)} s.`;
    }
    return `It applies from the next attempt; the one under way goes to ${relay.sessionServer}.`;
  }
  return `It applies when the stream next connects; the stream under way keeps going to ${relay.sessionServer}.`;
}
