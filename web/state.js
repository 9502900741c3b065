// What the screens share while the page lives: the chart of accounts, the period every report
// uses, and the result of the last books check (stamped on printouts).
import { call, children, child, text } from './api.js';
import { today } from './dom.js';

let chart = null; // [{ id, code, name, type, parent }]
export async function accounts(reload = false) {
  if (chart && !reload) return chart;
  const root = await call('/GetChartOfAccounts', {}, 'ChartOfAccounts', ['Accounts']);
  chart = children(child(root, 'Accounts'), 'Account').map((a) => ({
    id: text(a, 'id'),
    code: text(a, 'acccode'),
    name: text(a, 'accname'),
    type: text(a, 'acctype'),
    parent: text(a, 'pcode'),
  }));
  return chart;
}
export function forgetAccounts() {
  chart = null;
}
export function isLeaf(list, account) {
  return !list.some((a) => a.parent === account.id);
}

// The period: from the URL when it names one, else the one last chosen, else this year to date.
const period = { from: `${today().slice(0, 4)}-01-01`, to: today() };
export function currentPeriod(params) {
  if (params?.get('from')) period.from = params.get('from');
  if (params?.get('to')) period.to = params.get('to');
  return { ...period };
}

export const lastCheck = { text: 'books not checked in this session' };
