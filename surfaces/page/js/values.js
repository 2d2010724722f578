// Readers for values from outside, which may be of any type or missing.
export const num = (v) => typeof v === 'number' && isFinite(v);
export const str = (v) => (v === undefined || v === null ? '' : String(v));
export const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : null);
export const arr = (v) => (Array.isArray(v) ? v : []);
export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
