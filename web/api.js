// The service's XML API: every operation is a POST of a form-encoded body holding the request
// document; every reply is checked for the shape the client reads before anything is shown.

let session = null; // { id, user, userid, roles }: in this page's memory only

export class ApiError extends Error {
  constructor(message, { path, refused = false } = {}) {
    super(message);
    this.path = path;
    this.refused = refused; // the service answered, with a refusal
  }
}

export const currentSession = () => session;

export function escapeXml(text) {
  return String(text).replace(/[<>&'"]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&apos;', '"': '&quot;' })[c]);
}

// A request document from an object: strings become elements; arrays of objects become repeated
// elements of the key's name inside a group (see group()).
function element(name, value) {
  if (value === undefined || value === null) return '';
  if (Array.isArray(value)) return value.map((v) => element(name, v)).join('');
  if (typeof value === 'object') {
    return `<${name}>${Object.entries(value).map(([k, v]) => element(k, v)).join('')}</${name}>`;
  }
  return `<${name}>${escapeXml(value)}</${name}>`;
}

export function requestDocument(fields) {
  const sid = session ? `<sessionid>${escapeXml(session.id)}</sessionid>` : '';
  return `<request>${sid}${Object.entries(fields).map(([k, v]) => element(k, v)).join('')}</request>`;
}

let onSessionLost = () => {};
export function whenSessionLost(callback) {
  onSessionLost = callback;
}

// Sends one request; returns the reply's text (maybe empty: some operations answer a failure so).
export async function send(path, fields = {}) {
  const body = requestDocument(fields);
  const reply = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded; charset=UTF-8' },
    body,
    cache: 'no-store',
    credentials: 'omit',
  });
  const text = await reply.text();
  if (reply.status !== 200) throw new ApiError(`The service answered ${reply.status}: ${text.slice(0, 200)}`, { path });
  return text;
}

const parser = new DOMParser();

export function parseXml(text, path) {
  if (text.trim() === '') throw new ApiError('The service refused the request (empty reply).', { path, refused: true });
  const doc = parser.parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length) throw new ApiError('The reply is not well-formed XML.', { path });
  return doc.documentElement;
}

export const child = (node, name) => {
  for (const c of node.children) if (c.tagName === name) return c;
  return null;
};
export const children = (node, name) => [...node.children].filter((c) => c.tagName === name);
export const text = (node, name) => child(node, name)?.textContent ?? '';

// Calls an operation whose reply is a document: the root must be one of roots, "isSuccess" its
// first child; a refusal (isSuccess 0) throws with the service's message; the listed children
// must be there.
export async function call(path, fields, roots, required = []) {
  const root = parseXml(await send(path, fields), path);
  if (root.tagName === 'ErrorReply' && text(root, 'error') === 'Not Authorized' && path !== '/Login') {
    session = null;
    onSessionLost();
    throw new ApiError('Your session has ended; please log in again.', { path, refused: true });
  }
  const expected = Array.isArray(roots) ? roots : [roots];
  const first = root.firstElementChild;
  if (!first || first.tagName !== 'isSuccess') throw new ApiError(`Unexpected reply from ${path}.`, { path });
  if (first.textContent !== '1') {
    throw new ApiError(text(root, 'error') || 'The service refused the request.', { path, refused: true });
  }
  if (!expected.includes(root.tagName) && root.tagName !== 'ErrorReply') {
    throw new ApiError(`Unexpected reply ${root.tagName} from ${path}.`, { path });
  }
  for (const name of required) {
    if (!child(root, name)) throw new ApiError(`The reply of ${path} lacks ${name}.`, { path });
  }
  return root;
}

// Rows of a report packet: { fields: [names], rows: [{NAME: value}], raw: text }.
export async function report(path, fields) {
  const raw = await send(path, fields);
  const root = parseXml(raw, path);
  if (root.tagName === 'ErrorReply') {
    if (text(root, 'error') === 'Not Authorized') {
      session = null;
      onSessionLost();
    }
    throw new ApiError(text(root, 'error') || 'The service refused the report.', { path, refused: true });
  }
  if (root.tagName !== 'DATAPACKET') throw new ApiError(`Unexpected reply ${root.tagName} from ${path}.`, { path });
  const metadata = child(root, 'METADATA');
  const rowdata = child(root, 'ROWDATA');
  const fieldList = metadata && child(metadata, 'FIELDS');
  if (!fieldList || !rowdata) throw new ApiError(`The report packet of ${path} lacks its fields or rows.`, { path });
  const names = children(fieldList, 'FIELD').map((f) => f.getAttribute('attrname'));
  if (names.some((n) => !n)) throw new ApiError(`A field of ${path} has no name.`, { path });
  const rows = children(rowdata, 'ROW').map((r) => {
    const row = {};
    for (const n of names) {
      const v = r.getAttribute(n);
      if (v !== null) row[n] = v;
    }
    return row;
  });
  return { fields: names, rows, raw };
}

export async function login(user, password) {
  session = null;
  const root = await call('/Login', { user, password }, 'LoginReply', ['userid', 'sessionid', 'Roles']);
  const roles = children(child(root, 'Roles'), 'Role').map((r) => text(r, 'name'));
  session = { id: text(root, 'sessionid'), user, userid: text(root, 'userid'), roles };
  return session;
}

// The session is forgotten whatever the service answers.
export async function logout() {
  if (!session) return;
  try {
    await call('/Logout', {}, 'LogoutReply');
  } catch {
    // forgotten all the same
  } finally {
    session = null;
  }
}
