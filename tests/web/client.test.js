// The accountants' client in a real browser against a real service. Every test fails on any
// console error, page error or failed request; after each action the service's state is checked
// through the XML API.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Service, Api, launchBrowser, openPage, logIn, parseCsv } from './harness.js';

let service, browser, api;
const opened = [];

before(async () => {
  service = await new Service().start();
  api = await new Api(service.port).login();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await service?.stop();
});

async function page(options) {
  const p = await openPage(browser, options);
  opened.push(p);
  return p;
}
afterEach(async () => {
  for (const { context, problems } of opened.splice(0)) {
    await context.close();
    assert.deepEqual(problems, [], 'the page logged errors or a request failed');
  }
});

const go = (p, hash) => p.evaluate((h) => { location.hash = h; }, hash);
const PERIOD = 'from=2026-01-01&to=2026-12-31';

test('log in shows the chart of accounts the service holds', async () => {
  const { page: p } = await page();
  await logIn(p, service.url);
  await p.getByRole('heading', { name: 'Chart of accounts' }).waitFor();
  const accounts = Api.items(await api.post('/GetChartOfAccounts'), 'Account');
  const rows = p.locator('.tree tbody tr');
  await rows.first().waitFor();
  assert.equal(await rows.count(), accounts.length);
  for (const a of accounts) await p.getByRole('link', { name: a.accname, exact: true }).waitFor();
});

test('a five-line journal voucher entered with the keyboard alone, then seen in the ledger and the trial balance', async () => {
  const { page: p } = await page();
  await logIn(p, service.url);
  await go(p, '#/vouchers/new/journal');
  const date = p.getByLabel('Date');
  await date.waitFor();
  assert.ok(await date.evaluate((el) => el === document.activeElement), 'the date has the focus');
  const lines = [['5-1', 'Rent March', '100.10', ''], ['Salaries', 'Wages', '200.20', ''], ['5-3', 'Power', '50.05', ''],
                 ['1-2', 'Bank', '', '300.00'], ['Cash', 'Petty cash', '', '50.35']];
  // Enter moves from field to field, and on the last line's last amount adds a line.
  const k = p.keyboard;
  await k.type('03152026');
  await k.press('Enter');
  await k.type('Keyboard journal');
  await k.press('Enter');
  for (let i = 0; i < lines.length; i++) {
    for (let j = 0; j < lines[i].length; j++) {
      await k.type(lines[i][j]);
      if (i < lines.length - 1 || j < lines[i].length - 1) await k.press('Enter');
    }
  }
  await p.getByText('Balanced: 350.35').waitFor();
  await k.press('Control+Enter');
  const status = p.locator('#status');
  await status.filter({ hasText: /Posted journal voucher JV-\d+/ }).waitFor();
  const number = /JV-(\d+)/.exec(await status.textContent())[1];

  const stored = await api.fetchVoucher('jv', number);
  assert.deepEqual(stored.map((l) => [l.acccode, l.description, Number(l.debit).toFixed(2), Number(l.credit).toFixed(2)]),
                   [['5-1', 'Rent March', '100.10', '0.00'], ['5-2', 'Wages', '200.20', '0.00'], ['5-3', 'Power', '50.05', '0.00'],
                    ['1-2', 'Bank', '0.00', '300.00'], ['1-1', 'Petty cash', '0.00', '50.35']]);
  // The next voucher is ready: same date, empty description, focus in it.
  assert.equal(await p.getByLabel('Description', { exact: true }).inputValue(), '');

  await go(p, `#/ledger/5-2?${PERIOD}`);
  await p.getByRole('heading', { name: 'Ledger 5-2' }).waitFor();
  const row = p.getByRole('row').filter({ has: p.getByRole('link', { name: `JV-${number}` }) });
  await row.waitFor();
  assert.match(await row.textContent(), /200\.20/);
  const ledger = await api.report('/ReportAccountLedger', '<from>2026-01-01</from><to>2026-12-31</to><acccode>5-2</acccode>');
  assert.ok(ledger.rows.some((r) => r.VOUCHERNO_ === `JV-${number}`));

  await go(p, `#/reports/trial-balance?${PERIOD}`);
  await p.getByRole('heading', { name: 'Trial balance', exact: true }).waitFor();
  const trial = await api.report('/ReportTrialBalanceWithBalance', '<from>2026-01-01</from><to>2026-12-31</to>');
  const salaries = trial.rows.find((r) => r.ACCCODE === '5-2');
  assert.equal(Number(salaries.CDEBIT).toFixed(2), '3300.20');
  const shown = p.getByRole('row').filter({ has: p.getByRole('link', { name: '5-2', exact: true }) });
  await shown.waitFor();
  assert.match(await shown.textContent(), /3,300\.20/);
});

test('drill-down from the balance sheet to a voucher', async () => {
  const { page: p } = await page();
  await logIn(p, service.url);
  await go(p, `#/reports/balance-sheet?${PERIOD}`);
  await p.getByRole('link', { name: '5-3', exact: true }).click();
  await p.getByRole('heading', { name: /Ledger 5-3/ }).waitFor();
  const ledger = await api.report('/ReportAccountLedger', '<from>2026-01-01</from><to>2026-12-31</to><acccode>5-3</acccode>');
  const first = ledger.rows.find((r) => /^JV-\d+$/.test(r.VOUCHERNO_));
  await p.getByRole('link', { name: first.VOUCHERNO_, exact: true }).click();
  const number = first.VOUCHERNO_.slice(3);
  await p.getByRole('heading', { name: `Journal voucher JV-${number}` }).waitFor();
  const lines = await api.fetchVoucher('jv', number);
  const accounts = await p.getByLabel('Account', { exact: true }).evaluateAll((els) => els.map((e) => e.value));
  assert.deepEqual(accounts.filter(Boolean), lines.map((l) => l.acccode));
});

test('a refusal by the period lock is shown beside the date', async () => {
  assert.match(await api.post('/SetPeriodLock', '<lockedthrough>2026-01-31</lockedthrough>'), /<isSuccess>1/);
  try {
    const { page: p } = await page();
    await logIn(p, service.url);
    await go(p, '#/vouchers/new/debit');
    await p.getByLabel('Date').fill('2026-01-20');
    await p.getByLabel('Description', { exact: true }).fill('Too late');
    await p.getByLabel('Account').first().fill('5-1');
    await p.getByLabel('Amount').first().fill('12.00');
    const before = await api.searchVouchers('dv');
    await p.getByRole('button', { name: 'Post' }).click();
    const error = p.locator('#date-error');
    await error.filter({ hasText: 'Period locked through 2026-01-31' }).waitFor();
    assert.equal(await p.getByLabel('Date').getAttribute('aria-describedby'), 'date-error');
    assert.equal((await api.searchVouchers('dv')).length, before.length, 'nothing was stored');
  } finally {
    await api.post('/SetPeriodLock', '');
  }
});

test('a CSV export equals the packet', async () => {
  const { page: p } = await page();
  await logIn(p, service.url);
  await go(p, `#/reports/trial-balance?${PERIOD}`);
  const [download] = await Promise.all([p.waitForEvent('download'), p.getByRole('button', { name: 'Export CSV' }).click()]);
  const csv = parseCsv(readFileSync(await download.path(), 'utf8'));
  const packet = await api.report('/ReportTrialBalanceWithBalance', '<from>2026-01-01</from><to>2026-12-31</to>');
  assert.deepEqual(csv[0], packet.fields);
  assert.deepEqual(csv.slice(1), packet.rows.map((r) => packet.fields.map((f) => r[f] ?? '')));
});

test('a bookmarked search is restored', async () => {
  const first = await page();
  await logIn(first.page, service.url);
  await go(first.page, '#/search');
  await first.page.getByLabel('Kind').selectOption('jv');
  await first.page.getByLabel('From', { exact: true }).fill('2026-01-01');
  await first.page.getByLabel('To', { exact: true }).fill('2026-12-31');
  await first.page.getByLabel('Account').fill('5-2');
  await first.page.getByRole('button', { name: 'Search' }).click();
  await first.page.getByText(/vouchers found/).waitFor();
  const bookmark = first.page.url();
  assert.match(bookmark, /vtype=jv/);
  assert.match(bookmark, /acccode=5-2/);
  const expected = await api.searchVouchers('jv', '<acccode>5-2</acccode>');
  const links = async (p) => (await p.locator('main tbody a').allTextContents()).sort();

  const second = await page();
  await logIn(second.page, bookmark);
  await second.page.getByText(`${expected.length} vouchers found`).waitFor();
  assert.equal(await second.page.getByLabel('Account').inputValue(), '5-2');
  assert.equal(await second.page.getByLabel('Kind').inputValue(), 'jv');
  assert.deepEqual(await links(second.page), expected.map((v) => `JV-${v.voucherno}`).sort());
  assert.deepEqual(await links(second.page), await links(first.page));
});

test('log out forgets the session', async () => {
  const { page: p } = await page();
  const loggedIn = p.waitForResponse((r) => r.url().endsWith('/Login'));
  await logIn(p, service.url);
  const session = /<sessionid>([^<]+)</.exec(await (await loggedIn).text())?.[1] ?? '';
  assert.match(await api.post('/GetPeriodLock', '', session), /<isSuccess>1/);
  const loggedOut = p.waitForResponse((r) => r.url().endsWith('/Logout'));
  await p.getByRole('button', { name: 'Log out' }).click();
  await p.getByRole('button', { name: 'Log in' }).waitFor();
  const logout = await loggedOut;
  assert.match(logout.request().postData(), new RegExp(`<sessionid>${session}</sessionid>`), 'the client told the service');
  const logoutReply = await logout.text();
  // Where the service ends sessions on request, the old one is refused from now on.
  if (/<LogoutReply><isSuccess>1/.test(logoutReply)) {
    assert.match(await api.post('/GetPeriodLock', '', session), /Not Authorized/);
  }
  // The page keeps nothing: going back shows the login again.
  await p.goBack();
  await p.getByRole('button', { name: 'Log in' }).waitFor();
});
