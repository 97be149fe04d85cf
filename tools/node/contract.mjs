// Contract test of the API description: sends every documented example to a
// running server and validates each answer against the documented schema.
//
//   node contract.mjs --doc api/openapi.yaml --base http://127.0.0.1:8199 \
//     [--admin http://127.0.0.1:8299]
//
// Operations are sent in the order of the document. The first one is the login;
// its answer's token and session cookie are sent with every operation that
// needs the login guard. Routes not served yet (x-talent-planned) are left out,
// and so are those of the admin listener unless --admin names its address.
// Exits 0 when every answer conforms.
import { readFileSync } from 'node:fs';
import { parse } from 'yaml';
import Ajv2020 from 'ajv/dist/2020.js';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []));
if (!args.doc || !args.base) {
  console.error('usage: node contract.mjs --doc FILE --base URL');
  process.exit(2);
}
const doc = parse(readFileSync(args.doc, 'utf8'));
const ajv = new Ajv2020({ strict: false, allErrors: true });
ajv.addSchema({ $id: 'doc', components: doc.components }, 'doc');

// Refs inside the document point at '#/components/...': rewrite them to the
// registered document so each schema compiles alone.
function rebase(schema) {
  if (Array.isArray(schema)) return schema.map(rebase);
  if (schema && typeof schema === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(schema)) out[k] = k === '$ref' && v.startsWith('#/') ? 'doc' + v : rebase(v);
    return out;
  }
  return schema;
}
const resolve = (obj) => (obj && obj.$ref ? resolve(obj.$ref.split('/').slice(1).reduce((o, k) => o[k], doc)) : obj);

const state = { token: '', cookie: '', n: Date.now() % 100000 };
const uniqueCode = `contract-${process.pid}-${Date.now()}`;
let failures = 0;
let passed = 0;

function buildRequest(path, method, op, base) {
  const url = new URL(path, base);
  for (const p of (op.parameters || []).map(resolve)) {
    if (p.in === 'query' && p.example !== undefined) url.searchParams.append(p.name, String(p.example));
  }
  const headers = {};
  const guarded = (op.security || []).some((req) => 'LoginToken' in req);
  if (guarded) {
    headers.Token = state.token;
    headers.Cookie = state.cookie;
    // The duplicate guard keys on the URI: one unique `n` per request.
    url.searchParams.append('n', String(++state.n));
  }
  let body;
  const json = op.requestBody && resolve(op.requestBody).content?.['application/json'];
  if (json && json.example !== undefined) {
    let example = json.example;
    if (op.operationId === 'login') example = { ...example, code: uniqueCode };
    body = JSON.stringify(example);
    headers['Content-Type'] = 'application/json';
  }
  return { url, init: { method: method.toUpperCase(), headers, body }, guarded };
}

async function check(path, method, op, base) {
  const { url, init, guarded } = buildRequest(path, method, op, base);
  const name = `${init.method} ${url.pathname}`;
  const fail = (why) => {
    failures++;
    console.log(`FAIL ${name}: ${why}`);
  };
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    return fail(`no answer: ${e.message}`);
  }
  const text = await res.text();
  const response = resolve(op.responses[String(res.status)]);
  if (!response) return fail(`status ${res.status} is not documented; body ${text.slice(0, 200)}`);
  const type = (res.headers.get('content-type') || '').split(';')[0].trim();
  const media = response.content?.[type];
  if (!response.content) {
    if (text !== '') fail(`documented without a body, got ${text.slice(0, 100)}`);
    return;
  }
  if (!media) return fail(`content type "${type}" is not documented for ${res.status}`);
  let value = text;
  if (type === 'application/json') {
    try {
      value = JSON.parse(text);
    } catch {
      // Some routes write text before their JSON: the schema then describes the text.
    }
  }
  const validate = ajv.compile(rebase(media.schema));
  if (!validate(value)) {
    return fail(`answer does not match the schema: ${ajv.errorsText(validate.errors)}\n  body: ${text.slice(0, 400)}`);
  }
  // A logged-in caller must get past the guards: a refusal would validate
  // against the documented schema and prove nothing about the route itself.
  if (guarded && value && typeof value === 'object' && (value.code === 403 || value.code === 500) && 'msg' in value && !('data' in value)) {
    return fail(`refused by a guard: ${text}`);
  }
  if (op.operationId === 'login') {
    if (value.code !== 0) {
      fail(`login failed: ${text}`);
      process.exit(1);  // every guarded operation would be refused
    }
    state.token = value.data.token;
    const cookie = res.headers.get('set-cookie') || '';
    state.cookie = cookie.split(';')[0];
    if (!state.cookie) fail('login set no session cookie');
  }
  passed++;
  const code = value && typeof value === 'object' && 'code' in value ? ` code ${value.code}` : '';
  console.log(`ok   ${name} ${res.status}${code}`);
}

for (const [path, item] of Object.entries(doc.paths)) {
  if (item['x-talent-planned']) continue;
  const admin = item['x-talent-listener'] === 'admin';
  if (admin && !args.admin) continue;
  for (const method of ['get', 'post', 'put', 'delete', 'patch']) {
    if (item[method]) await check(path, method, item[method], admin ? args.admin : args.base);
  }
}
console.log(`contract: ${passed} passed, ${failures} failed`);
process.exit(failures === 0 && passed > 0 ? 0 : 1);
