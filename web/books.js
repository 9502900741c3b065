// The books: the chart of accounts as a tree with balances, every report under one period
// picker (with totals, CSV export of the packet's own values, a print style), the ledger with a
// running balance, and the voucher search whose filters live in the URL.
import { call, report, children, child, text } from './api.js';
import { h, field, show, table, cell, routeParams, go, csvDownload, day, setStatus } from './dom.js';
import { toCents, formatCents } from './money.js';
import { accounts, isLeaf, currentPeriod } from './state.js';

const MONEY = new Set(['DEBIT', 'CREDIT', 'OPENDB', 'OPENCR', 'CDEBIT', 'CCREDIT', 'TOTALDEBIT', 'TOTALCREDIT']);
const HEADINGS = {
  VOUCHER_: 'Voucher', VOUCHERNO_: 'Voucher', VOUCHERDATE: 'Date', ACCCODE: 'Account', ACCODE: 'Account',
  ACCNAME: 'Name', DESCRIPTION: 'Description', CREDIT: 'Credit', DEBIT: 'Debit', VTYPE: 'Kind',
  VOUCHERNO: 'Number', OPENDB: 'Opening debit', OPENCR: 'Opening credit', CDEBIT: 'Debit', CCREDIT: 'Credit',
  TOTALDEBIT: 'Total debit', TOTALCREDIT: 'Total credit', ACCTYPE: 'Type', ISENABLED: 'Enabled',
};

export const REPORTS = {
  'trial-balance': { title: 'Trial balance', path: '/ReportTrialBalanceWithBalance', period: true },
  'trial-balance-movements': { title: 'Trial balance without opening balances', path: '/ReportTrialBalanceWithoutBalance', period: true },
  'balance-sheet': { title: 'Balance sheet', path: '/ReportBalanceSheet', period: true },
  'voucher-book': { title: 'Voucher book', path: '/ReportVoucherBook', period: true, extra: { dv: '1', cv: '1', jv: '1' } },
  'cash-book': { title: 'Cash book', path: '/ReportCashBook', period: true, account: '1-1' },
  ledger: { title: 'Ledger', path: '/ReportAccountLedger', period: true, account: '' },
  receivable: { title: 'Accounts receivable', path: '/ReportAccountReceiveable' },
  payable: { title: 'Accounts payable', path: '/ReportAccountPayable' },
};

function reportNav(current) {
  return h('nav', { class: 'row no-print', 'aria-label': 'Reports' },
    Object.entries(REPORTS).map(([name, r]) =>
      h('a', { href: `#/reports/${name}`, 'aria-current': name === current ? 'page' : null }, r.title)),
    h('a', { href: '#/accounts', 'aria-current': current === 'accounts' ? 'page' : null }, 'Chart of accounts'));
}

// The one period picker: From and To, shared by every report; changing it reloads the screen.
function periodPicker(route, params, extra = []) {
  const p = currentPeriod(params);
  const from = h('input', { type: 'date', name: 'from', value: p.from, required: true });
  const to = h('input', { type: 'date', name: 'to', value: p.to, required: true });
  return h('form', { class: 'row period', 'aria-label': 'Period',
                     onsubmit: (e) => {
                       e.preventDefault();
                       const values = { from: from.value, to: to.value };
                       for (const x of extra) values[x.name] = x.value;
                       go(route, values);
                     } },
    field('From', from), field('To', to), extra.map((x) => field(x.dataset.label, x)),
    h('button', { type: 'submit' }, 'Show'));
}

function voucherLink(text) {
  const m = /^(DV|CV|JV)-(\d+)$/.exec((text ?? '').trim());
  return m ? h('a', { href: `#/voucher/${m[1].toLowerCase()}/${m[2]}` }, text.trim()) : text;
}
function accountLink(code, params) {
  const c = (code ?? '').trim();
  if (!c) return code ?? '';
  const p = currentPeriod(params);
  return h('a', { href: `#/ledger/${encodeURIComponent(c)}?from=${p.from}&to=${p.to}` }, c);
}

const cents = (v) => (v === undefined || v.trim() === '' ? 0n : toCents(v));

function stampFor(title, p) {
  document.getElementById('stamp').dataset.title = title;
  document.getElementById('stamp').dataset.period = p ? `${p.from} to ${p.to}` : '';
}

// A packet as a table: money right-aligned with totals, voucher and account codes as links.
function packetTable(packet, params, { running } = {}) {
  const money = packet.fields.filter((f) => MONEY.has(f.toUpperCase()));
  const headers = packet.fields.map((f) => ({ label: HEADINGS[f.toUpperCase()] ?? f, num: MONEY.has(f.toUpperCase()) }));
  if (running) headers.push({ label: 'Balance', num: true });
  const totals = Object.fromEntries(money.map((f) => [f, 0n]));
  let balance = 0n;
  const rowOf = (row) => {
    for (const f of money) totals[f] += cents(row[f]);
    if (running) balance += cents(row.DEBIT) - cents(row.CREDIT);
    return h('tr', {}, packet.fields.map((f) => {
      const up = f.toUpperCase();
      const v = row[f] ?? '';
      if (MONEY.has(up)) return cell(v === '' ? '' : formatCents(cents(v)), true);
      if (up === 'VOUCHER_' || up === 'VOUCHERNO_') return cell(voucherLink(v));
      if (up === 'ACCCODE' || up === 'ACCODE') return cell(accountLink(v, params));
      if (up === 'VOUCHERDATE') return cell(day(v));
      return cell(v);
    }), running ? cell(formatCents(balance), true) : null);
  };
  // Large results: the first rows at once, the rest in slices that leave the page responsive.
  const first = packet.rows.slice(0, 300).map(rowOf);
  const rest = packet.rows.slice(300);
  for (const row of rest) {
    for (const f of money) totals[f] += cents(row[f]);
  }
  const foot = money.length
    ? h('tr', {}, packet.fields.map((f, i) => (MONEY.has(f.toUpperCase()) ? cell(formatCents(totals[f]), true) : cell(i === 0 ? 'Total' : ''))),
        running ? cell('') : null)
    : null;
  const t = table(headers, first, foot);
  if (rest.length) {
    const body = t.tBodies[0];
    let at = 0;
    const step = () => {
      const slice = rest.slice(at, at + 2000);
      const fragment = document.createDocumentFragment();
      for (const row of slice) fragment.append(rowOf(row));
      body.append(fragment);
      at += slice.length;
      if (at < rest.length) setTimeout(step, 0);
      else t.dataset.complete = 'true';
    };
    setTimeout(step, 0);
  } else {
    t.dataset.complete = 'true';
  }
  return t;
}

export async function reportPage(name) {
  const def = REPORTS[name];
  if (!def) return go('#/reports/trial-balance');
  const params = routeParams();
  const p = currentPeriod(params);
  const extra = [];
  let account = null;
  if (def.account !== undefined) {
    account = h('input', { name: 'acccode', value: params.get('acccode') ?? def.account, list: 'report-accounts', size: 10 });
    account.dataset.label = 'Account';
    extra.push(account);
  }
  const fields = { ...(def.period ? { from: p.from, to: p.to } : {}), ...(def.extra ?? {}) };
  if (account) fields.acccode = account.value;
  const list = await accounts();
  const options = h('datalist', { id: 'report-accounts' }, list.map((a) => h('option', { value: a.code, label: a.name })));
  const head = [h('h1', {}, def.title, account?.value ? ` ${account.value}` : ''), reportNav(name),
                def.period ? periodPicker(`#/reports/${name}`, params, extra) : null, options];
  if (account && !account.value) return show(head, h('p', {}, 'Choose an account.'));
  const packet = await report(def.path, fields);
  stampFor(def.title, def.period ? p : null);
  const csv = h('button', { type: 'button', class: 'plain no-print',
                            onclick: () => csvDownload(`${name}-${p.from}-${p.to}.csv`, packet.fields, packet.rows) }, 'Export CSV');
  const print = h('button', { type: 'button', class: 'plain no-print', onclick: () => window.print() }, 'Print');
  show(head, h('div', { class: 'row no-print' }, csv, print, h('span', { class: 'muted' }, `${packet.rows.length} rows`)),
       packetTable(packet, params, { running: name === 'ledger' }));
}

export async function ledgerPage(code) {
  const params = routeParams();
  params.set('acccode', code);
  location.replace(`#/reports/ledger?${params}`);
}

// The chart as a tree, each account with its balance over the period (parents add up their
// children); Enter or a click on an account opens its ledger.
export async function accountsPage() {
  const params = routeParams();
  const p = currentPeriod(params);
  const list = await accounts();
  const packet = await report('/ReportTrialBalanceWithBalance', { from: p.from, to: p.to });
  const own = new Map(packet.rows.map((r) => [r.ACCCODE, cents(r.TOTALDEBIT) - cents(r.TOTALCREDIT)]));
  const kids = new Map();
  for (const a of list) {
    if (!kids.has(a.parent)) kids.set(a.parent, []);
    kids.get(a.parent).push(a);
  }
  const byCode = (a, b) => {
    const x = a.code.split('-').map(Number), y = b.code.split('-').map(Number);
    for (let i = 0; i < Math.max(x.length, y.length); i++) if ((x[i] ?? -1) !== (y[i] ?? -1)) return (x[i] ?? -1) - (y[i] ?? -1);
    return 0;
  };
  const ids = new Set(list.map((a) => a.id));
  const roots = list.filter((a) => !ids.has(a.parent));
  const rows = [];
  const walk = (a, depth) => {
    const children = (kids.get(a.id) ?? []).sort(byCode);
    const before = rows.length;
    rows.push(null);
    let total = own.get(a.code) ?? 0n;
    for (const c of children) total += walk(c, depth + 1);
    const leaf = isLeaf(list, a);
    const name = h('a', { href: `#/ledger/${encodeURIComponent(a.code)}?from=${p.from}&to=${p.to}` }, a.name);
    rows[before] = h('tr', { class: leaf ? '' : 'parent', 'aria-level': depth + 1 },
      h('td', { style: `padding-left:${0.5 + depth * 1.4}rem` }, a.code), cell(name), cell(a.type),
      cell(total > 0n ? formatCents(total) : '', true), cell(total < 0n ? formatCents(-total) : '', true));
    return total;
  };
  let grand = 0n;
  for (const r of roots.sort(byCode)) grand += walk(r, 0);
  stampFor('Chart of accounts', p);
  show(h('h1', {}, 'Chart of accounts'), reportNav('accounts'), periodPicker('#/accounts', params),
       h('div', { class: 'tree' },
         table(['Code', 'Account', 'Type', { label: 'Debit balance', num: true }, { label: 'Credit balance', num: true }], rows,
               h('tr', {}, cell('Total'), cell(''), cell(''), cell(grand > 0n ? formatCents(grand) : '', true),
                 cell(grand < 0n ? formatCents(-grand) : '', true)))));
}

// The voucher search: its filters are the URL's query, so a search can be bookmarked and sent.
export async function searchPage() {
  const params = routeParams();
  const p = currentPeriod(params);
  const vtype = h('select', { name: 'vtype' },
    [['jv', 'Journal vouchers'], ['dv', 'Debit vouchers'], ['cv', 'Credit vouchers']].map(([v, l]) =>
      h('option', { value: v, selected: params.get('vtype') === v }, l)));
  const from = h('input', { type: 'date', name: 'from', value: p.from });
  const to = h('input', { type: 'date', name: 'to', value: p.to });
  const acccode = h('input', { name: 'acccode', value: params.get('acccode') ?? '', size: 10 });
  const voucherno = h('input', { name: 'voucherno', value: params.get('voucherno') ?? '', inputmode: 'numeric', size: 8 });
  const amountoption = h('select', { name: 'amountoption' },
    ['=', '<>', '<', '<=', '>', '>='].map((o) => h('option', { value: o, selected: params.get('amountoption') === o }, o)));
  const amount = h('input', { name: 'amount', value: params.get('amount') ?? '', inputmode: 'decimal', size: 10 });
  const form = h('form', { class: 'row', role: 'search',
                           onsubmit: (e) => {
                             e.preventDefault();
                             go('#/search', { vtype: vtype.value, from: from.value, to: to.value, acccode: acccode.value.trim(),
                                              voucherno: voucherno.value.trim(), amount: amount.value.trim(),
                                              amountoption: amount.value.trim() ? amountoption.value : '' });
                           } },
    field('Kind', vtype), field('From', from), field('To', to), field('Account', acccode), field('Voucher number', voucherno),
    field('Comparison', amountoption), field('Total', amount), h('button', { type: 'submit' }, 'Search'));
  const out = [h('h1', {}, 'Voucher search'), form];
  if (params.get('vtype')) {
    const request = { vtype: vtype.value, datefrom: from.value, dateto: to.value };
    if (acccode.value.trim()) request.acccode = acccode.value.trim();
    if (voucherno.value.trim()) request.voucherno = voucherno.value.trim();
    if (amount.value.trim()) Object.assign(request, { amount: amount.value.trim(), amountoption: amountoption.value });
    const root = await call('/SearchVouchers', request, 'SearchVouchers', ['Vouchers']);
    const found = children(child(root, 'Vouchers'), 'Voucher')
      .map((v) => ({ no: text(v, 'voucherno'), date: day(text(v, 'voucherdate')), description: text(v, 'description'),
                     amount: cents(text(v, 'amount')) }))
      .sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : Number(a.no) - Number(b.no)));
    const kind = vtype.value.toUpperCase();
    out.push(h('p', { class: 'muted' }, `${found.length} vouchers found`),
      table(['Voucher', 'Date', 'Description', { label: 'Total', num: true }],
        found.map((v) => h('tr', {}, cell(h('a', { href: `#/voucher/${vtype.value}/${v.no}` }, `${kind}-${v.no}`)), cell(v.date),
                                cell(v.description), cell(formatCents(v.amount), true))),
        h('tr', {}, cell('Total'), cell(''), cell(''), cell(formatCents(found.reduce((s, v) => s + v.amount, 0n)), true))));
  }
  show(out);
  setStatus('');
}
