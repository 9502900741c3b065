// Voucher entry and modification, for the keyboard first: Enter on the last amount adds a line,
// Ctrl+Enter (or the Post button) posts and starts the next voucher; the service's refusals are
// shown beside the field they concern.
import { call, children, child, text, ApiError } from './api.js';
import { h, field, show, setStatus, today, day, go } from './dom.js';
import { toCents, optionalCents, centsText, formatCents } from './money.js';
import { accounts, isLeaf } from './state.js';

export const KINDS = {
  debit: { code: 'dv', label: 'debit voucher', title: 'Debit voucher', create: '/CreateDebitVoucher',
           modify: '/ModifyDebitVoucher', roots: ['CreateDebitvoucherReply', 'ModifyDebitvoucherReply'], amounts: ['Amount'] },
  credit: { code: 'cv', label: 'credit voucher', title: 'Credit voucher', create: '/CreateCreditVoucher',
            modify: '/ModifyCreditVoucher', roots: ['CreateCreditvoucherReply', 'ModifyCreditvoucherReply'], amounts: ['Amount'] },
  journal: { code: 'jv', label: 'journal voucher', title: 'Journal voucher', create: '/CreateJournalVoucher',
             modify: '/ModifyJournalVoucher', roots: ['CreateJournalvoucherReply', 'ModifyDebitvoucherReply'], amounts: ['Debit', 'Credit'] },
};
export const kindByCode = (code) => Object.keys(KINDS).find((k) => KINDS[k].code === code);

// Finds an account by its code, or by any part of its name when that names exactly one.
function findAccount(list, typed) {
  const t = typed.trim();
  if (!t) return null;
  const exact = list.find((a) => a.code === t);
  if (exact) return exact;
  const low = t.toLowerCase();
  const byName = list.filter((a) => isLeaf(list, a) && (a.name.toLowerCase().includes(low) || a.code.startsWith(t)));
  return byName.length === 1 ? byName[0] : null;
}

const fieldError = (id) => h('span', { class: 'error field-error', id, role: 'alert' });

// kindName: debit | credit | journal; existing: { number, date, description, lines } to modify.
export async function voucherForm(kindName, existing) {
  const kind = KINDS[kindName];
  const list = await accounts();
  const journal = kind.amounts.length === 2;
  let serial = 0;

  const dateError = fieldError('date-error');
  const date = h('input', { type: 'date', name: 'date', required: true, value: existing?.date ?? today(), 'aria-describedby': 'date-error' });
  const description = h('input', { name: 'description', value: existing?.description ?? '', size: 40 });
  const rows = h('tbody');
  const difference = h('output', { 'aria-live': 'polite' });
  const formError = fieldError('form-error');
  const post = h('button', { type: 'submit' }, existing ? 'Save' : 'Post');

  function addLine(line = {}) {
    const n = ++serial;
    const accountError = fieldError(`account-error-${n}`);
    const accname = h('span', { class: 'accname' });
    const account = h('input', { 'aria-label': 'Account', list: 'account-list', autocomplete: 'off', value: line.code ?? '',
                                 'aria-describedby': `account-error-${n}`, class: 'account' });
    const lineText = h('input', { 'aria-label': 'Line description', value: line.description ?? '' });
    const amounts = kind.amounts.map((label, i) =>
      h('input', { 'aria-label': label, class: 'amount', inputmode: 'decimal', autocomplete: 'off',
                   value: line.amounts?.[i] ?? '', 'aria-describedby': `amount-error-${n}` }));
    const amountError = fieldError(`amount-error-${n}`);
    const resolve = () => {
      accountError.textContent = '';
      const found = findAccount(list, account.value);
      if (found) {
        account.value = found.code;
        accname.textContent = found.name;
        if (!isLeaf(list, found)) accountError.textContent = 'This account has sub-accounts; choose one of them';
      } else {
        accname.textContent = '';
        if (account.value.trim()) accountError.textContent = 'Unknown account';
      }
    };
    account.addEventListener('change', resolve);
    for (const input of amounts) input.addEventListener('input', updateDifference);
    amounts.at(-1).addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey && tr === rows.lastElementChild) {
        e.preventDefault();
        e.stopPropagation();
        resolve();
        addLine().account.focus();
      }
    });
    const tr = h('tr', {}, h('td', {}, account, accname, accountError), h('td', {}, lineText),
                 amounts.map((a, i) => h('td', {}, a, i === amounts.length - 1 ? amountError : null)));
    tr.line = { account, lineText, amounts, accountError, amountError, resolve };
    rows.append(tr);
    if (line.code) resolve();
    return tr.line;
  }

  function lines() {
    return [...rows.children].map((tr) => tr.line);
  }

  function updateDifference() {
    if (!journal) return;
    let debit = 0n, credit = 0n;
    try {
      for (const l of lines()) {
        debit += optionalCents(l.amounts[0].value);
        credit += optionalCents(l.amounts[1].value);
      }
      const diff = debit - credit;
      difference.textContent = diff === 0n ? `Balanced: ${formatCents(debit)}` : `Difference: ${formatCents(diff)}`;
      difference.className = diff === 0n ? 'ok' : 'error';
    } catch {
      difference.textContent = 'Difference: —';
    }
  }

  // The lines to send, or null when one of them is wrong (its error is shown beside it).
  function collect() {
    let ok = true;
    const details = [];
    for (const l of lines()) {
      const empty = !l.account.value.trim() && l.amounts.every((a) => !a.value.trim());
      if (empty) continue;
      l.resolve();
      l.amountError.textContent = '';
      if (l.accountError.textContent) ok = false;
      if (!l.account.value.trim()) {
        l.accountError.textContent = 'Choose an account';
        ok = false;
      }
      try {
        const cents = l.amounts.map((a) => optionalCents(a.value));
        if (cents.some((c) => c < 0n)) throw new Error('Amounts are never negative');
        const detail = { acccode: l.account.value.trim(), description: l.lineText.value };
        if (journal) Object.assign(detail, { amountdb: centsText(cents[0]), amountcr: centsText(cents[1]) });
        else detail.amount = centsText(cents[0]);
        details.push(detail);
      } catch (e) {
        l.amountError.textContent = e.message;
        ok = false;
      }
    }
    if (ok && details.length === 0) {
      formError.textContent = 'Enter at least one line';
      ok = false;
    }
    return ok ? details : null;
  }

  // The voucher's number: the creation's reply has none, so it is found again by its date, first
  // account and description, the highest such number being the one just made.
  async function numberOf(details) {
    const root = await call('/SearchVouchers', { vtype: kind.code, datefrom: date.value, dateto: date.value,
                                                 acccode: details[0].acccode }, 'SearchVouchers', ['Vouchers']);
    const found = children(child(root, 'Vouchers'), 'Voucher')
      .filter((v) => text(v, 'description') === description.value)
      .map((v) => Number.parseInt(text(v, 'voucherno'), 10))
      .filter(Number.isFinite);
    return found.length ? Math.max(...found) : null;
  }

  async function submit() {
    dateError.textContent = '';
    formError.textContent = '';
    if (!date.value) {
      dateError.textContent = 'Enter the date';
      date.focus();
      return;
    }
    const details = collect();
    if (!details) return;
    const fields = { date: date.value, description: description.value, details: { detail: details } };
    if (existing) fields.voucherno = existing.number;
    post.disabled = true;
    setStatus('Posting…');
    try {
      await call(existing ? kind.modify : kind.create, fields, kind.roots.concat('ErrorReply'));
      if (existing) {
        setStatus(`Saved ${kind.label} ${kind.code.toUpperCase()}-${existing.number}`, 'ok');
        return;
      }
      const number = await numberOf(details);
      setStatus(`Posted ${kind.label} ${kind.code.toUpperCase()}-${number ?? '?'}`, 'ok');
      // The next voucher: the same date, everything else empty.
      description.value = '';
      rows.replaceChildren();
      addLine();
      if (journal) addLine();
      updateDifference();
      description.focus();
    } catch (e) {
      setStatus('');
      const message = e instanceof ApiError ? e.message : String(e.message ?? e);
      if (/period locked/i.test(message) || /date/i.test(message)) {
        dateError.textContent = message;
        date.focus();
      } else if (/acccode|account/i.test(message)) {
        lines()[0].accountError.textContent = message;
      } else {
        formError.textContent = message;
      }
    } finally {
      post.disabled = false;
    }
  }

  const form = h('form', { class: 'voucher', novalidate: true,
                           onsubmit: (e) => { e.preventDefault(); submit(); } },
    h('div', { class: 'row' }, field('Date', date, dateError), field('Description', description)),
    h('table', { class: 'lines' },
      h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Account'), h('th', { scope: 'col' }, 'Line description'),
                     kind.amounts.map((a) => h('th', { scope: 'col', class: 'num' }, a)))),
      rows),
    h('div', { class: 'row' }, post, journal ? difference : null, formError),
    h('p', { class: 'muted' }, 'Enter moves to the next field and, on the last amount, adds a line; Ctrl+Enter posts.'));
  form.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      e.target.dispatchEvent(new Event('change', { bubbles: true }));
      submit();
    } else if (e.key === 'Enter' && e.target instanceof HTMLInputElement) {
      // Enter moves on to the next field (a date field would take Tab through its parts); it
      // never posts by itself.
      e.preventDefault();
      e.target.dispatchEvent(new Event('change', { bubbles: true }));
      const inputs = [...form.querySelectorAll('input')];
      inputs[inputs.indexOf(e.target) + 1]?.focus();
    }
  });

  const options = h('datalist', { id: 'account-list' },
    list.filter((a) => isLeaf(list, a)).map((a) => h('option', { value: a.code, label: a.name }, a.name)));
  for (const line of existing?.lines ?? [{}]) addLine(line);
  if (journal && !existing) addLine();
  updateDifference();

  const switcher = existing ? null : h('nav', { class: 'row', 'aria-label': 'Voucher kind' },
    Object.entries(KINDS).map(([name, k]) =>
      h('a', { href: `#/vouchers/new/${name}`, 'aria-current': name === kindName ? 'page' : null }, k.title)));
  const title = existing ? `${kind.title} ${kind.code.toUpperCase()}-${existing.number}` : `New ${kind.label}`;
  show(h('h1', {}, title), switcher, form, options);
  (existing ? description : date).focus();
}

// An existing voucher: its master row from the search, its lines from the fetch.
export async function loadVoucher(code, number) {
  const found = await call('/SearchVouchers', { vtype: code, voucherno: number, datefrom: '0001-01-01', dateto: '9999-12-31' },
                           'SearchVouchers', ['Vouchers']);
  const master = children(child(found, 'Vouchers'), 'Voucher')[0];
  const fetched = await call('/FetchVoucher', { vtype: code, voucherno: number }, 'FetchVoucher', ['Vouchers']);
  const lines = children(child(fetched, 'Vouchers'), 'Voucher').map((v) => {
    const debit = text(v, 'debit'), credit = text(v, 'credit');
    const amounts = code === 'jv' ? [debit, credit] : [code === 'dv' ? debit : credit];
    return { code: text(v, 'acccode'), description: text(v, 'description'),
             amounts: amounts.map((a) => centsText(toCents(a || '0'))) };
  });
  if (!master && lines.length === 0) throw new ApiError(`There is no voucher ${code.toUpperCase()}-${number}.`);
  return { number, date: day(master ? text(master, 'voucherdate') : ''), description: master ? text(master, 'description') : '', lines };
}

export async function voucherPage(code, number) {
  const kindName = kindByCode(code);
  if (!kindName) return go('#/accounts');
  await voucherForm(kindName, await loadVoucher(code, number));
}
