// Display helpers shared by the pages.

export function seconds(ms, digits = 1) {
  const value = Math.max(0, Number(ms) || 0) / 1000;
  return `${value.toFixed(digits)} s`;
}

export function count(value) {
  return (Number(value) || 0).toLocaleString('en-US');
}

export function percent(value) {
  return `${(Number(value) || 0).toFixed(1)} %`;
}

export function duration(totalSeconds) {
  let s = Math.max(0, Math.floor(Number(totalSeconds) || 0));
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  const pad = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

// Fraction (0..1) of a delay increase that has built up so far.
export function buildProgress(status) {
  const target = Number(status.target_delay_ms) || 0;
  if (!status.is_building || target <= 0) return 1;
  const built = Number(status.buffer_duration_ms) || 0;
  return Math.max(0, Math.min(1, built / target));
}

// The one state name the pages show for a status reply.
export function stateOf(status, key = 'mode') {
  if (!status) return { id: 'unreachable', label: 'Not reachable' };
  const mode = status[key];
  if (mode === 'live') return { id: 'live', label: 'LIVE' };
  if (mode === 'delayed') return { id: 'delayed', label: `DELAYED ${seconds(status.target_delay_ms)}` };
  if (mode === 'building_delay') {
    return { id: 'building', label: `BUILDING ${Math.round(buildProgress(status) * 100)} %` };
  }
  return { id: 'offline', label: 'OFFLINE' };
}
