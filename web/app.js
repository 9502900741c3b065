// The accountants' client: log in, then every screen by its hash route. The session lives in this
// page's memory only; a reload asks to log in again.
import { login, logout, currentSession, call, whenSessionLost, ApiError } from './api.js';
import { h, field, show, setStatus, go } from './dom.js';
import { voucherForm, voucherPage } from './entry.js';
import { accountsPage, reportPage, ledgerPage, searchPage } from './books.js';
import { checkPage, auditPage, lockPage } from './admin.js';
import { forgetAccounts, lastCheck } from './state.js';

function loginPage() {
  const user = h('input', { name: 'user', autocomplete: 'username', required: true });
  const password = h('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const error = h('p', { class: 'error', role: 'alert' });
  const form = h('form', { class: 'stack', onsubmit: async (e) => {
    e.preventDefault();
    error.textContent = '';
    try {
      await login(user.value, password.value);
      document.getElementById('top').hidden = false;
      document.getElementById('who').textContent = user.value;
      if (!location.hash || location.hash === '#/login') go('#/accounts');
      else route();
    } catch (err) {
      error.textContent = err.message;
      password.select();
    }
  } }, field('User name', user), field('Password', password), h('button', { type: 'submit' }, 'Log in'), error);
  show(h('h1', {}, 'Quorvane'), form);
  user.focus();
}

function passwordPage() {
  const old = h('input', { type: 'password', autocomplete: 'current-password', required: true });
  const fresh = h('input', { type: 'password', autocomplete: 'new-password', required: true });
  const again = h('input', { type: 'password', autocomplete: 'new-password', required: true });
  const error = h('p', { class: 'error', role: 'alert' });
  show(h('h1', {}, 'Change password'), h('form', { class: 'stack', onsubmit: async (e) => {
    e.preventDefault();
    error.textContent = '';
    if (fresh.value !== again.value) {
      error.textContent = 'The new passwords differ';
      return;
    }
    try {
      await call('/ChangePassword', { oldpassword: old.value, newpassword: fresh.value }, 'ChangePasswordReply');
      setStatus('Password changed', 'ok');
      old.value = fresh.value = again.value = '';
    } catch (err) {
      error.textContent = err.message;
    }
  } }, field('Current password', old), field('New password', fresh), field('New password again', again),
     h('button', { type: 'submit' }, 'Change password'), error));
  old.focus();
}

const ROUTES = [
  [/^#\/vouchers\/new\/(debit|credit|journal)$/, (m) => voucherForm(m[1])],
  [/^#\/voucher\/(dv|cv|jv)\/(\d+)$/, (m) => voucherPage(m[1], m[2])],
  [/^#\/accounts$/, () => accountsPage()],
  [/^#\/ledger\/([^/?]+)$/, (m) => ledgerPage(decodeURIComponent(m[1]))],
  [/^#\/reports\/([a-z-]+)$/, (m) => reportPage(m[1])],
  [/^#\/search$/, () => searchPage()],
  [/^#\/admin\/check$/, () => checkPage()],
  [/^#\/admin\/audit$/, () => auditPage()],
  [/^#\/admin\/lock$/, () => lockPage()],
  [/^#\/password$/, () => passwordPage()],
];

let routing = 0;
async function route() {
  if (!currentSession()) return loginPage();
  const hash = location.hash.split('?')[0];
  for (const a of document.querySelectorAll('header nav a')) {
    a.setAttribute('aria-current', hash.startsWith(a.getAttribute('href').split('/').slice(0, 2).join('/')) ? 'page' : 'false');
  }
  const found = ROUTES.map(([re, view]) => [re.exec(hash), view]).find(([m]) => m);
  if (!found) return go('#/accounts');
  const mine = ++routing;
  document.getElementById('main').setAttribute('aria-busy', 'true');
  try {
    await found[1](found[0]);
  } catch (e) {
    if (mine !== routing) return;
    if (!currentSession()) return loginPage();
    show(h('h1', {}, 'Something went wrong'), h('p', { class: 'error', role: 'alert' }, e instanceof ApiError ? e.message : String(e)));
  } finally {
    document.getElementById('main').removeAttribute('aria-busy');
    document.body.dataset.ready = 'true';
  }
}

function stamp() {
  const s = document.getElementById('stamp');
  const who = currentSession()?.user ?? '';
  s.textContent = [s.dataset.title, s.dataset.period ? `period ${s.dataset.period}` : '', `printed by ${who}`,
                   new Date().toLocaleString(), lastCheck.text].filter(Boolean).join(' · ');
}

document.getElementById('logout').addEventListener('click', async () => {
  await logout();
  forgetAccounts();
  document.getElementById('top').hidden = true;
  document.getElementById('who').textContent = '';
  setStatus('Logged out');
  go('#/login');
  loginPage();
});
whenSessionLost(() => {
  forgetAccounts();
  document.getElementById('top').hidden = true;
});
window.addEventListener('hashchange', () => route());
window.addEventListener('beforeprint', stamp);
route();
