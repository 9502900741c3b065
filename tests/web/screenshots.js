// Screenshots of every screen of the client, light and dark, against a service with the demo
// books: node tests/web/screenshots.js <folder>   (QV_BUILD_DIR: the build folder, default build/)
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { Service, Api, launchBrowser, openPage, logIn } from './harness.js';

const out = resolve(process.argv[2] ?? 'web-shots');
mkdirSync(out, { recursive: true });
const P = 'from=2026-01-01&to=2026-12-31';
const screens = [
  ['accounts', `#/accounts?${P}`],
  ['voucher-journal', '#/vouchers/new/journal'],
  ['voucher-debit', '#/vouchers/new/debit'],
  ['voucher-modify', '#/voucher/jv/1'],
  ['ledger', `#/reports/ledger?${P}&acccode=1-2`],
  ['trial-balance', `#/reports/trial-balance?${P}`],
  ['balance-sheet', `#/reports/balance-sheet?${P}`],
  ['voucher-book', `#/reports/voucher-book?${P}`],
  ['cash-book', `#/reports/cash-book?${P}&acccode=1-1`],
  ['receivable', '#/reports/receivable'],
  ['search', `#/search?vtype=jv&${P}`],
  ['books-check', '#/admin/check'],
  ['audit-trail', '#/admin/audit'],
  ['period-lock', '#/admin/lock'],
  ['password', '#/password'],
];

const service = await new Service().start();
const browser = await launchBrowser();
try {
  const api = await new Api(service.port).login();
  await api.post('/ModifyOptions', '<Options><accreceiveable>1-3</accreceiveable><accpayable>2-1</accpayable></Options>').catch(() => {});
  for (const scheme of ['light', 'dark']) {
    const { page, context, problems } = await openPage(browser, { colorScheme: scheme });
    await page.goto(service.url);
    await page.getByRole('button', { name: 'Log in' }).waitFor();
    await page.screenshot({ path: join(out, `login-${scheme}.png`) });
    await logIn(page, service.url);
    for (const [name, hash] of screens) {
      await page.evaluate((h) => { location.hash = h; }, hash);
      await page.waitForFunction(() => !document.getElementById('main').hasAttribute('aria-busy') && document.querySelector('main h1'));
      await page.waitForTimeout(150);
      await page.screenshot({ path: join(out, `${name}-${scheme}.png`), fullPage: true });
    }
    await page.evaluate(() => { location.hash = `#/reports/trial-balance?from=2026-01-01&to=2026-12-31`; });
    await page.getByRole('button', { name: 'Export CSV' }).waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event('beforeprint')));
    await page.emulateMedia({ media: 'print' });
    await page.screenshot({ path: join(out, `print-trial-balance-${scheme}.png`), fullPage: true });
    if (problems.length) console.log(`${scheme}: ${problems.join('; ')}`);
    await context.close();
  }
  console.log(`screenshots in ${out}`);
} finally {
  await browser.close();
  await service.stop();
}
