// Browser test of the try-it page: serves web/try-it.html from a static
// server of its own on another loopback port (so the page's origin differs from
// the API's, as on the admin address), opens it in Debian's Chromium, runs the
// flow and checks each step: the answer the browser received, that the page
// shows that answer, and the cross-origin exchange (origin echoed, credentials
// allowed, the login's session cookie sent with every later request).
//
//   node try-it.mjs --page web/try-it.html --api http://127.0.0.1:8199 [--project ID] [--shot FILE]
//
// Exits 0 when the whole flow passed.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { isDeepStrictEqual } from 'node:util';
import { chromium } from 'playwright-core';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []));
if (!args.page || !args.api) {
  console.error('usage: node try-it.mjs --page FILE --api URL [--project ID] [--shot FILE] [--chromium PATH]');
  process.exit(2);
}
const started = Date.now();
const apiOrigin = new URL(args.api).origin;
const html = readFileSync(args.page);

let failures = 0;
const fail = (what) => {
  failures++;
  console.log(`FAIL ${what}`);
};

// The page's answer text as the page reads it: JSON, or one line of text and then JSON.
function parseAnswer(text) {
  try {
    return JSON.parse(text);
  } catch {
    const at = text.indexOf('\n{');
    return at < 0 ? undefined : JSON.parse(text.slice(at + 1));
  }
}

const list = (v) => (Array.isArray(v) ? v : []);
const groupOf = (lists, taskId) =>
  ['sgin_up_Task_info_list', 'going_on_Task_info_list', 'completed_Task_info_list'].find((k) =>
    list(lists?.[k]).some((t) => t.task_id === taskId));

// What each step's answer must hold, checked here apart from the page's own
// checks. `seen` holds the answers of the steps before.
const expected = {
  login: (a) => /^[0-9a-f]{32}$/.test(a.data?.token) || 'a token of 32 hexadecimal characters',
  'is-login': (a) => a.msg === 'success！' || 'the login check passes',
  projects: (a) => list(a.data?.ProjectInfos).length > 0 || 'projects listed',
  selections: (a) => list(a.data?.SeletionInfos).length > 0 || 'selections listed',
  project: (a) => ((!args.project || a.data?.project_id === args.project) && list(a.data?.RecruitStrategy).length > 0) ||
    `project ${args.project ?? ''} with a recruiting tier`,
  account: () => true,
  'sign-up': (a) => /^[0-9]{10}$/.test(a.data) || 'a task id of 10 digits',
  'tasks-before': (a, seen) => groupOf(a.data, seen['sign-up'].data) === 'sgin_up_Task_info_list' || 'the new task in the sign-up group',
  'save-script': () => true,
  unsubmitted: (a, seen) => (a.data?.task_id === seen['sign-up'].data && a.data?.is_submit === 0) || 'the saved script, unsubmitted',
  'submit-script': () => true,
  'tasks-after': (a, seen) => {
    const task = list(a.data?.going_on_Task_info_list).find((t) => t.task_id === seen['sign-up'].data);
    return task?.task_stage === 8 || 'the task in progress at stage 8';
  },
  'task-log': (a) => list(a.data).some((l) => l.content === '上传脚本') || 'the log line of the submission',
  messages: (a, seen) => list(a.data).some((m) => m.message_id === 10 && m.project_name === seen.project.data.project_name) ||
    'the message of the submission naming the project',
  incomes: (a) => a.data === null || 'no income for a new talent',
};

const server = createServer((req, res) => {
  if (req.method === 'GET' && new URL(req.url, 'http://x').pathname === '/try-it') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  } else {
    res.writeHead(404).end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const pageOrigin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: args.chromium || '/usr/bin/chromium',
  headless: true,
  // Chromium refuses its sandbox to root, which the test and CI machines run as.
  args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
});
try {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  // Every answer of the API as the browser received it, with the request's headers.
  const exchanges = [];
  page.on('response', (r) => {
    if (new URL(r.url()).origin !== apiOrigin || r.request().method() === 'OPTIONS') return;
    exchanges.push((async () => ({
      url: new URL(r.url()),
      status: r.status(),
      requestHeaders: await r.request().allHeaders(),
      headers: await r.allHeaders(),
      body: await r.text(),
    }))());
  });
  page.on('pageerror', (e) => fail(`script error on the page: ${e.message}`));

  const code = `tryit-${process.pid}-${Date.now()}`;
  const query = new URLSearchParams({ api: args.api, code, ...(args.project ? { project: args.project } : {}) });
  await page.goto(`${pageOrigin}/try-it?${query}`);
  if (new URL(page.url()).origin === apiOrigin) fail('the page must not share the API origin');
  await page.click('#run');
  const summary = page.locator('#summary:is([data-state="done"], [data-state="failed"])');
  await summary.waitFor({ timeout: 20000 });
  const outcome = await summary.getAttribute('data-state');
  if (outcome !== 'done') fail(`the flow: ${await summary.textContent()}`);

  const steps = await page.locator('li.step').evaluateAll((lis) => lis.map((li) => ({
    id: li.dataset.step,
    state: li.dataset.state,
    path: li.dataset.url,
    verdict: li.querySelector('.verdict').textContent,
    shown: li.querySelector('.answer').textContent,
  })));
  const seen = {};
  let cookie = '';
  const got = await Promise.all(exchanges);
  for (const [i, step] of steps.entries()) {
    const name = `step ${i + 1} (${step.id})`;
    if (step.state !== 'ok') {
      fail(`${name} is ${step.state}: ${step.verdict}`);
      break;  // the steps after it did not run
    }
    const x = got[i];
    if (!x || x.url.pathname !== step.path) {
      fail(`${name}: the browser's request ${i + 1} went to ${x?.url.pathname}, the page names ${step.path}`);
      continue;
    }
    const answer = parseAnswer(x.body);
    // The page shows the status line, then the answer.
    const [statusLine, ...rest] = step.shown.split('\n');
    if (statusLine !== `HTTP ${x.status}`) fail(`${name}: the page shows ${statusLine}, the browser got ${x.status}`);
    if (!isDeepStrictEqual(parseAnswer(rest.join('\n')), answer)) fail(`${name}: the page does not show the answer received`);
    if (x.status !== 200 || answer?.code !== 0) fail(`${name}: HTTP ${x.status} ${x.body.slice(0, 200)}`);
    const check = expected[step.id];
    const verdict = check ? check(answer ?? {}, seen) : 'a check of this step';
    if (verdict !== true) fail(`${name}: expected ${verdict}, got ${x.body.slice(0, 300)}`);
    seen[step.id] = answer;

    // Cross-origin: sent from the page's origin, admitted by the answer with credentials.
    if (x.requestHeaders.origin !== pageOrigin) fail(`${name}: Origin ${x.requestHeaders.origin}, expected ${pageOrigin}`);
    if (x.headers['access-control-allow-origin'] !== pageOrigin)
      fail(`${name}: Access-Control-Allow-Origin ${x.headers['access-control-allow-origin']}`);
    if (x.headers['access-control-allow-credentials'] !== 'true') fail(`${name}: credentials not allowed`);
    if (!/(^|,)\s*origin\s*(,|$)/i.test(x.headers.vary || '')) fail(`${name}: the answer does not vary by Origin`);
    if (step.id === 'login') {
      cookie = (x.headers['set-cookie'] || '').split(';')[0];
      if (!cookie.includes('=')) fail(`${name}: no session cookie set`);
    } else if (cookie && !(x.requestHeaders.cookie || '').split('; ').includes(cookie)) {
      fail(`${name}: the session cookie of the login was not sent (Cookie: ${x.requestHeaders.cookie})`);
    }
    if (step.path.startsWith('/vorsee/c/t/') && x.requestHeaders.token !== seen.login?.data?.token)
      fail(`${name}: the Token header is not the login's token`);
  }
  if (steps.length !== Object.keys(expected).length)
    fail(`the page has ${steps.length} steps, the test knows ${Object.keys(expected).length}`);
  if (outcome === 'done' && got.length !== steps.length)
    fail(`${got.length} requests reached the API for ${steps.length} steps`);

  if (args.shot) await page.screenshot({ path: args.shot, fullPage: true });
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  if (failures) {
    console.log(`try-it: ${failures} failure(s) (page ${pageOrigin}, API ${apiOrigin}, ${seconds} s)`);
  } else {
    console.log(`try-it: ${steps.length} steps passed in Chromium (page ${pageOrigin}, API ${apiOrigin}, ${seconds} s)`);
  }
} finally {
  await browser.close();
  server.close();
}
process.exit(failures ? 1 : 0);
