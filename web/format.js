// Number and text formatting shared by the pages.

const nf = new Intl.NumberFormat('en-US');
const nf1 = new Intl.NumberFormat('en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

export function int(value) {
  return Number.isFinite(value) ? Math.trunc(value) : 0;
}

export function count(value) {
  return nf.format(int(value));
}

// Milliseconds as a short delay text: "0 s", "2.5 s", "1 min 05 s", "1 h 02 min".
export function delay(ms) {
  const v = Math.max(0, int(ms));
  if (v < 59950) {
    const s = Math.round(v / 100) / 10;
    return `${Number.isInteger(s) ? s : nf1.format(s)} s`;
  }
  const totalS = Math.round(v / 1000);
  if (totalS < 3600) {
    const m = Math.floor(totalS / 60);
    const s = totalS % 60;
    return s === 0 ? `${m} min` : `${m} min ${String(s).padStart(2, '0')} s`;
  }
  const h = Math.floor(totalS / 3600);
  const m = Math.floor((totalS % 3600) / 60);
  return m === 0 ? `${h} h` : `${h} h ${String(m).padStart(2, '0')} min`;
}

export function bytes(value) {
  let v = Math.max(0, int(value));
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i += 1;
  }
  return i === 0 ? `${v} B` : `${v < 10 ? nf1.format(v) : nf.format(Math.round(v))} ${units[i]}`;
}

// Seconds as h:mm:ss.
export function clock(seconds) {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  const mm = String(m).padStart(2, '0');
  const ss = String(r).padStart(2, '0');
  return h > 0 ? `${h}:${mm}:${ss}` : `${m}:${ss}`;
}

export function percent(value) {
  return `${nf1.format(Number.isFinite(value) ? value : 0)} %`;
}

export const MODE_TEXT = {
  live: 'Live',
  building_delay: 'Building delay',
  delayed: 'Delayed',
  disconnected: 'Disconnected',
};

export function modeText(mode) {
  return Object.prototype.hasOwnProperty.call(MODE_TEXT, mode) ? MODE_TEXT[mode] : 'Unknown';
}

export function knownMode(mode) {
  return Object.prototype.hasOwnProperty.call(MODE_TEXT, mode) ? mode : 'disconnected';
}
