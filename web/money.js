// Money as integers of cents (BigInt), read from and written to exact decimal text; never a float.

const DECIMAL = /^([+-]?)(\d*)(?:\.(\d*))?$/;

// "1234.5" → 123450n. Accepts what the service writes and what a user types ("1,234.50" too).
// Throws on anything else, or on a fraction finer than a cent that is not zero.
export function toCents(text) {
  const s = String(text ?? '').trim().replace(/,/g, '');
  const m = DECIMAL.exec(s);
  if (!m || (m[2] === '' && (m[3] ?? '') === '')) throw new Error(`Not an amount: ${text}`);
  const frac = (m[3] ?? '').padEnd(2, '0');
  if (/[1-9]/.test(frac.slice(2))) throw new Error(`More than two decimals: ${text}`);
  const cents = BigInt(m[2] || '0') * 100n + BigInt(frac.slice(0, 2));
  return m[1] === '-' ? -cents : cents;
}

// An amount the user may leave empty (zero).
export function optionalCents(text) {
  return String(text ?? '').trim() === '' ? 0n : toCents(text);
}

// 123450n → "1234.50" (the form sent to the service).
export function centsText(cents) {
  const neg = cents < 0n;
  const abs = neg ? -cents : cents;
  const whole = abs / 100n;
  const frac = (abs % 100n).toString().padStart(2, '0');
  return `${neg ? '-' : ''}${whole}.${frac}`;
}

// 123450n → "1,234.50" (the form shown).
export function formatCents(cents) {
  const text = centsText(cents);
  const [whole, frac] = text.split('.');
  const sign = whole.startsWith('-') ? '-' : '';
  const digits = sign ? whole.slice(1) : whole;
  return `${sign}${digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',')}.${frac}`;
}

export function sum(values) {
  return values.reduce((a, b) => a + b, 0n);
}
