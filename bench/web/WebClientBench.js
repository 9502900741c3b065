// The browser client's timings, in the browser, from one run (figures and ratios; no goal is
// asserted): the first page ready after load; a posted voucher from the key press to the
// confirmation beside the bare request sent from a script; and the ledger of an account with
// 100,000 lines first shown, beside the time to fetch its packet (goal: at most 1.5).
// Usage: node bench/web/WebClientBench.js   (QV_BUILD_DIR: the build folder, default build/;
// QV_LEDGER_LINES: the ledger's size, default 100000)
import { performance } from 'node:perf_hooks';
import { Service, Api, launchBrowser, openPage, logIn, request } from '../../tests/web/harness.js';

const LINES = Number(process.env.QV_LEDGER_LINES ?? 100000);
const ms = (t) => `${t.toFixed(1)} ms`;

const service = await new Service().start();
const browser = await launchBrowser();
try {
  const api = await new Api(service.port).login();
  const { page, problems } = await openPage(browser);

  // 1. First page: navigation start to the login form ready, then login to the chart shown.
  let t0 = performance.now();
  await page.goto(service.url);
  await page.getByRole('button', { name: 'Log in' }).waitFor();
  const firstPage = performance.now() - t0;
  const nav = await page.evaluate(() => {
    const e = performance.getEntriesByType('navigation')[0];
    return { domContentLoaded: e.domContentLoadedEventEnd, load: e.loadEventEnd };
  });
  await page.getByLabel('User name').fill('admin');
  await page.getByLabel('Password').fill('web-Passw0rd');
  t0 = performance.now();
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.locator('.tree tbody tr').first().waitFor();
  const chartShown = performance.now() - t0;
  console.log(`first page ready (login form) after navigation: ${ms(firstPage)} (page's own: DOMContentLoaded ${ms(nav.domContentLoaded)}, load ${ms(nav.load)})`);
  console.log(`log in to the chart of accounts shown: ${ms(chartShown)}`);

  // 2. A posted voucher, key press to confirmation, against the bare request from a script.
  await page.evaluate(() => { location.hash = '#/vouchers/new/debit'; });
  const rounds = 10;
  let inPage = 0;
  for (let i = 0; i < rounds; i++) {
    await page.getByLabel('Date').fill('2026-06-15');
    await page.getByLabel('Description', { exact: true }).fill(`Bench ${i}`);
    await page.getByLabel('Account').first().fill('5-1');
    await page.getByLabel('Amount').first().fill('10.00');
    await page.getByLabel('Amount').first().focus();
    const before = await page.locator('#status').textContent();
    t0 = performance.now();
    await page.keyboard.press('Control+Enter');
    await page.waitForFunction((b) => {
      const s = document.getElementById('status').textContent;
      return s !== b && /Posted debit voucher DV-\d+/.test(s);
    }, before);
    inPage += performance.now() - t0;
  }
  let bare = 0;
  for (let i = 0; i < rounds; i++) {
    t0 = performance.now();
    const body = `<r><sessionid>${api.session}</sessionid><date>2026-06-15</date><description>Script ${i}</description>` +
                 '<details><detail><acccode>5-1</acccode><amount>10.00</amount></detail></details></r>';
    const r = await request(service.port, '/CreateDebitVoucher', { body });
    if (!r.body.includes('<isSuccess>1')) throw new Error(r.body);
    bare += performance.now() - t0;
  }
  console.log(`posted voucher, key press to confirmation (with the search for its number): ${ms(inPage / rounds)}; ` +
              `bare creation request from a script: ${ms(bare / rounds)}; ratio ${(inPage / bare).toFixed(2)}`);

  // 3. The ledger of an account with LINES lines: first shown against fetching its packet.
  const perVoucher = 5000;
  for (let made = 0; made < LINES; made += perVoucher) {
    const n = Math.min(perVoucher, LINES - made);
    let details = '';
    for (let i = 0; i < n; i++) details += `<detail><acccode>4-2</acccode><description>Line ${made + i}</description><amountdb>0</amountdb><amountcr>1.25</amountcr></detail>`;
    const r = await request(service.port, '/CreateJournalVoucher',
      { body: `<r><sessionid>${api.session}</sessionid><date>2026-07-01</date><description>Bulk</description><details>${details}</details></r>` });
    if (!r.body.includes('<isSuccess>1')) throw new Error(r.body.slice(0, 300));
  }
  console.log(`(made the ledger: ${LINES} lines)`);
  const ledgerRequest = `<r><sessionid>${api.session}</sessionid><from>2026-01-01</from><to>2026-12-31</to><acccode>4-2</acccode></r>`;
  t0 = performance.now();
  const packet = await request(service.port, '/ReportAccountLedger', { body: ledgerRequest });
  const fetchPacket = performance.now() - t0;
  const rows = (packet.body.match(/<ROW /g) ?? []).length;
  await page.evaluate(() => { location.hash = '#/accounts'; });
  await page.locator('.tree tbody tr').first().waitFor();
  t0 = performance.now();
  await page.evaluate(() => { location.hash = '#/reports/ledger?from=2026-01-01&to=2026-12-31&acccode=4-2'; });
  await page.getByRole('heading', { name: 'Ledger 4-2' }).waitFor({ timeout: 300000 });
  await page.locator('main tbody tr').nth(10).waitFor();
  const shown = performance.now() - t0;
  console.log(`ledger of ${rows} lines (${(packet.body.length / 1e6).toFixed(1)} MB packet): first shown ${ms(shown)}; ` +
              `packet fetched by a script ${ms(fetchPacket)}; ratio first shown / fetch ${(shown / fetchPacket).toFixed(2)} (goal at most 1.5)`);
  await page.waitForFunction(() => document.querySelector('main table[data-complete]'), null, { timeout: 600000, polling: 1000 });
  console.log(`every line of the ledger drawn after ${ms(performance.now() - t0)}`);
  if (problems.length) console.log(`page problems: ${problems.join('; ')}`);
} finally {
  await browser.close();
  await service.stop();
}
