// For administrators: the books check with each finding linked to its voucher or account, the
// audit trail with its filters in the URL, and the period lock.
import { call, children, child, text } from './api.js';
import { h, field, show, table, cell, routeParams, go, setStatus } from './dom.js';
import { lastCheck } from './state.js';

function adminNav(current) {
  return h('nav', { class: 'row', 'aria-label': 'Administration' },
    [['check', 'Books check'], ['audit', 'Audit trail'], ['lock', 'Period lock']].map(([name, label]) =>
      h('a', { href: `#/admin/${name}`, 'aria-current': name === current ? 'page' : null }, label)));
}

// A finding's key as a link: "JV-12" to the voucher, an account code to its ledger.
function findingLink(kind, key) {
  const voucher = /^(DV|CV|JV)-(\d+)$/.exec(key);
  if (voucher) return h('a', { href: `#/voucher/${voucher[1].toLowerCase()}/${voucher[2]}` }, key);
  if (/^\d+(-\d+)*$/.test(key) && !kind.startsWith('audit')) return h('a', { href: `#/ledger/${encodeURIComponent(key)}` }, key);
  return key;
}

export async function checkPage() {
  const run = h('button', { type: 'button', onclick: () => checkPage().catch((e) => setStatus(e.message, 'error')) }, 'Check the books');
  const root = await call('/CheckBooks', {}, 'CheckBooksReply', ['ok', 'checkedat', 'Findings']);
  const findings = children(child(root, 'Findings'), 'Finding');
  const ok = text(root, 'ok') === '1';
  lastCheck.text = `books checked ${text(root, 'checkedat')}: ${ok ? 'in order' : `${findings.length} findings`}`;
  show(h('h1', {}, 'Books check'), adminNav('check'), h('div', { class: 'row' }, run),
       h('p', { class: ok ? 'ok' : 'error' }, ok ? `The books are in order (checked ${text(root, 'checkedat')}).`
                                               : `${findings.length} findings (checked ${text(root, 'checkedat')}).`),
       findings.length ? table(['Finding', 'Concerns', 'Detail'],
         findings.map((f) => h('tr', {}, cell(text(f, 'kind')), cell(findingLink(text(f, 'kind'), text(f, 'key'))),
                                   cell(text(f, 'detail'))))) : null);
}

const FILTERS = [['from', 'From', 'date'], ['to', 'To', 'date'], ['user', 'User', 'text'], ['entity', 'Entity', 'text'],
                 ['entitykey', 'Key', 'text']];

export async function auditPage() {
  const params = routeParams();
  const inputs = FILTERS.map(([name, label, type]) => [name, label, h('input', { type, name, value: params.get(name) ?? '' })]);
  const form = h('form', { class: 'row', role: 'search',
                           onsubmit: (e) => {
                             e.preventDefault();
                             go('#/admin/audit', Object.fromEntries(inputs.map(([n, , i]) => [n, i.value.trim()])));
                           } },
    inputs.map(([, label, input]) => field(label, input)), h('button', { type: 'submit' }, 'Show'));
  const request = Object.fromEntries(inputs.filter(([, , i]) => i.value.trim()).map(([n, , i]) => [n, i.value.trim()]));
  const root = await call('/GetAuditTrail', request, 'GetAuditTrailReply', ['Entries']);
  const entries = children(child(root, 'Entries'), 'Entry');
  const changes = (e) => children(child(e, 'changes') ?? e, 'change')
    .map((c) => [...c.children].map((x) => `${x.tagName}: ${x.textContent}`).join(', ')).join('; ') || child(e, 'changes')?.textContent || '';
  const latest = entries.slice(-500).reverse();
  show(h('h1', {}, 'Audit trail'), adminNav('audit'), form,
       h('p', { class: 'muted' }, `${entries.length} entries${text(root, 'more') === '1' ? ' (more exist: narrow the filters)' : ''}; newest first`),
       table(['#', 'At', 'User', 'Address', 'Operation', 'Entity', 'Key', 'Changes'],
         latest.map((e) => h('tr', {}, cell(text(e, 'seq')), cell(text(e, 'at')), cell(text(e, 'username')), cell(text(e, 'address')),
                                   cell(text(e, 'operation')), cell(text(e, 'entity')), cell(text(e, 'entitykey')), cell(changes(e))))));
}

export async function lockPage() {
  const root = await call('/GetPeriodLock', {}, 'GetPeriodLockReply', ['lockedthrough']);
  const current = text(root, 'lockedthrough');
  const date = h('input', { type: 'date', name: 'lockedthrough', value: current });
  const error = h('span', { class: 'error field-error', role: 'alert' });
  const set = async (value) => {
    error.textContent = '';
    try {
      await call('/SetPeriodLock', value ? { lockedthrough: value } : {}, 'SetPeriodLockReply');
      setStatus(value ? `Books locked through ${value}` : 'Period lock lifted', 'ok');
      await lockPage();
    } catch (e) {
      error.textContent = e.message;
    }
  };
  show(h('h1', {}, 'Period lock'), adminNav('lock'),
       h('p', {}, current ? `The books are locked through ${current}: no voucher dated on or before it may be posted or changed.`
                          : 'No period is locked.'),
       h('form', { class: 'row', onsubmit: (e) => { e.preventDefault(); set(date.value); } },
         field('Locked through', date, error), h('button', { type: 'submit' }, 'Lock'),
         current ? h('button', { type: 'button', class: 'plain', onclick: () => set('') }, 'Lift the lock') : null));
}
