// A small element builder and the pieces every screen shares.

export function h(tag, attrs = {}, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2).toLowerCase(), v);
    else if (k === 'text') el.textContent = v;
    else if (k === 'style') el.style.cssText = v; // through the CSSOM: the policy forbids style attributes
    else if (k in el && k !== 'list' && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const kid of kids.flat(Infinity)) {
    if (kid === undefined || kid === null || kid === false) continue;
    el.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return el;
}

// A labelled field: the label element wraps its text and the control, so the control's
// accessible name is exactly the label's text. error: an element shown under the control.
export function field(labelText, control, error) {
  return h('label', {}, labelText, control, error);
}

export function setStatus(message, kind = '') {
  const s = document.getElementById('status');
  s.className = kind;
  s.textContent = message;
}

export function show(...nodes) {
  const main = document.getElementById('main');
  main.replaceChildren(...nodes.flat(Infinity).filter((n) => n !== null && n !== undefined && n !== false));
}

export function table(headers, rows, foot) {
  return h(
    'table',
    {},
    h('thead', {}, h('tr', {}, headers.map((c) => h('th', { class: c.num ? 'num' : '', scope: 'col' }, c.label ?? c)))),
    h('tbody', {}, rows),
    foot ? h('tfoot', {}, foot) : null,
  );
}

export const cell = (content, num = false) => h('td', { class: num ? 'num' : '' }, content);

// The query of a hash route "#/x?a=1" as URLSearchParams.
export function routeParams() {
  const hash = location.hash;
  const q = hash.indexOf('?');
  return new URLSearchParams(q < 0 ? '' : hash.slice(q + 1));
}

export function go(path, params) {
  const q = params ? new URLSearchParams(Object.entries(params).filter(([, v]) => v !== '' && v != null)).toString() : '';
  location.hash = q ? `${path}?${q}` : path;
}

export function today() {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

// Dates as the service writes them (ISO maybe with a time, or a report packet's YYYYMMDD) as
// YYYY-MM-DD.
export function day(text) {
  const t = (text ?? '').trim();
  return /^\d{8}$/.test(t) ? `${t.slice(0, 4)}-${t.slice(4, 6)}-${t.slice(6)}` : t.slice(0, 10);
}

export function csvDownload(name, fields, rows) {
  const quote = (v) => (/[",\r\n]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v);
  const lines = [fields.map(quote).join(',')].concat(rows.map((r) => fields.map((f) => quote(r[f] ?? '')).join(',')));
  const blob = new Blob([lines.join('\r\n') + '\r\n'], { type: 'text/csv' });
  const a = h('a', { href: URL.createObjectURL(blob), download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}
