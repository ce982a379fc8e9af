// Text from elsewhere on every page: phone names, task commands, file names, result paths and
// center messages made of markup, quotes, direction marks, emoji and 10 kB words stay plain text;
// replies that are not JSON, or lack "error", read "请求失败"; the phone's 401 and "denied" rules.
//
// Names and commands go through the real program where it can carry them today (the phone
// pairs under a markup name, the workspace holds markup file names, the phone plans a markup
// command); members the program cannot fill yet (the center's message, sign-in, the message
// router, my works) are put into the real program's replies on their way to the page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  DESKTOP_VIEWPORT,
  PHONE_VIEWPORT,
  Program,
  advance,
  checkClean,
  checkLayout,
  editState,
  isShown,
  launchBrowser,
  newContext,
  openConsole,
  openPage,
  openPhone,
  pair,
  presentedCertificate,
  refreshCode,
  textOf,
  until,
  waitText,
} from './harness.mjs';

const MARKUP = '<img src=x onerror="window.__pwned=1">';
const SCRIPT_END = '</script><script>window.__pwned=2</script>';
const QUOTES = `"'><svg onload=window.__pwned=3>&amp;`;
const RTL = '\u202Eevil\u202C \u200Fמשתמש\u200F';
const EMOJI = '👨‍👩‍👧 🎉 𠀀';
const LONG = 'W'.repeat(10240);
const CENTER_MESSAGE = MARKUP + LONG + SCRIPT_END;

const FILE_NAMES = [
  '<img src=x onerror="window.__pwned=4">.txt',
  `"'><svg onload=window.__pwned=5>.md`,
  '\u202Egnp.exe',
  '👨‍👩‍👧 家庭.jpeg',
  'Ｗ'.repeat(80) + '.txt',
];

let program;
let browser;

before(async () => {
  program = await Program.start({ files: Object.fromEntries(FILE_NAMES.map((n, i) => [n, 'x'.repeat(i + 1)])) });
  browser = await launchBrowser({ trust: [(await presentedCertificate(program.info.phone_port)).pem] });
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// Nothing from the data became an element or ran: only the page's own script is there.
async function checkInert(page, script, what) {
  const seen = await page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    foreign: [...document.querySelectorAll('img, svg, iframe, object, embed, b, style, template')].map((e) => e.tagName),
    scripts: [...document.scripts].map((s) => s.getAttribute('src')),
  }));
  assert.deepEqual(seen, { pwned: null, foreign: [], scripts: [script] }, what);
}

async function inputValue(page, selector) {
  return page.evaluate((s) => document.querySelector(s).value, selector);
}

// Fills a field as a script would: past its maxlength, as a hostile phone could send anyway.
async function setValue(page, selector, value) {
  await page.evaluate(([s, v]) => {
    document.querySelector(s).value = v;
  }, [selector, value]);
}

test('names, commands and file names from the real program stay text on the console and the phone', async () => {
  const desk = await openConsole(browser, program);
  const phone = await openPhone(browser, program);

  await pair(desk.page, phone.page, 'x');
  // Pair again under a markup name: revoke, fresh code, the name set past the field's limit.
  await desk.page.click('#revoke');
  await waitText(desk.page, '#pair-badge', '等待连接');
  await advance(phone.page);
  await until(() => isShown(phone.page, '#pair-view'), 'the pairing view');
  const code = await until(async () => {
    const shown = await textOf(desk.page, '#pair-code');
    return /^[0-9]{6}$/.test(shown) ? shown : null;
  }, 'a fresh code');
  await setValue(phone.page, '#pair-name', MARKUP);
  await phone.page.fill('#pair-code', code);
  await phone.page.click('#pair-submit');
  await waitText(phone.page, '#pair-status', '请在电脑上点击“允许连接”。');
  await advance(desk.page);
  await waitText(desk.page, '#pending-name', MARKUP);
  assert.equal(await textOf(desk.page, '#pending-peer'), '127.0.0.1');
  await desk.page.click('#approve');
  await waitText(desk.page, '#phone-name', MARKUP);
  await advance(phone.page);
  await waitText(phone.page, '#badge', '电脑已连接');

  // Every file name as it is, in the plan of a listing.
  await phone.page.click('.quick > button[data-command="列出文件"]');
  await until(async () => (await textOf(phone.page, '#tasks .badge')) === '等待确认', 'the planned listing');
  const listed = await phone.page.$$eval('#tasks .files li', (items) => items.map((i) => i.textContent));
  const expected = FILE_NAMES.map((n, i) => [Buffer.from(n), `${n} · ${i + 1} B`])
    .sort((a, b) => Buffer.compare(a[0], b[0]))
    .map(([, line]) => line);
  assert.deepEqual(listed, expected);
  await phone.page.click('#tasks details summary');

  // A command made of markup, typed into the box.
  await setValue(phone.page, '#command', '查找 ' + MARKUP);
  await phone.page.click('#command-submit');
  await waitText(phone.page, '#tasks .task-command', '查找 ' + MARKUP);
  assert.equal(await inputValue(phone.page, '#command'), '', 'the box is cleared after planning');
  await advance(desk.page);
  await waitText(desk.page, '#tasks .task-command', '查找 ' + MARKUP);

  // A 10 kB command is refused by the server, and the box keeps it.
  await setValue(phone.page, '#command', LONG);
  await phone.page.click('#command-submit');
  await waitText(phone.page, '#notice', '请求格式错误');
  assert.equal(await inputValue(phone.page, '#command'), LONG);

  await checkInert(desk.page, '/desktop.js', 'console');
  await checkInert(phone.page, '/phone.js', 'phone');
  await checkLayout(desk.page, 'console');
  await checkLayout(phone.page, 'phone');
  await checkClean(desk.context, desk.record);
  await checkClean(phone.context, phone.record);
  await desk.page.click('#revoke');
  await waitText(desk.page, '#pair-badge', '等待连接');
  await desk.context.close();
  await phone.context.close();
});

test('every member of the console state stays text, at both window sizes', async () => {
  const { context, record } = await newContext(browser);
  await editState(context, (real) => {
    const created = real.code_expires;
    const state = {
      ...real,
      version: MARKUP,
      cloud: {
        enabled: true,
        online: false,
        phone: MARKUP,
        device_id: QUOTES,
        device_name: MARKUP,
        message: CENTER_MESSAGE,
        chat: null,
        chat_running: true,
        progress: { phase: 'operating', message: SCRIPT_END + RTL, round: 3, updated: 0 },
      },
      desktop: { available: true, enabled: true, install_allowed: true, full_control: true, installer_available: true, install: null },
      code: '',
      fingerprint: QUOTES,
      pending: { name: MARKUP + LONG, peer: QUOTES },
      phone: null,
      urls: ['javascript:window.__pwned=7', 'https://192.0.2.10:8443/phone?<b>x</b>', MARKUP],
      active: true,
      tasks: [
        { id: 'a'.repeat(64), command: MARKUP, kind: 'report', state: 'done', message: LONG, progress: 100, files: [], skipped: 0, result: SCRIPT_END + '/文件清单.csv', created },
        { id: 'b'.repeat(64), command: EMOJI + RTL, kind: 'list', state: '<b>bad</b>', message: QUOTES, progress: 0, files: [], skipped: 0, created },
        { id: 'c'.repeat(64), command: LONG, kind: 'classify', state: 'running', message: '已复制 ' + MARKUP, progress: 40, files: [], skipped: 0, created },
      ],
      workspace: RTL + LONG,
      execution: {
        config: { fallback: 'browser', interval_seconds: 30, corp_id: QUOTES, agent_id: 7, recipients: [{ name: MARKUP, provider: 'wecom', id: QUOTES }], browser_path: SCRIPT_END },
        secret_configured: true,
        blocked: CENTER_MESSAGE,
        order: ['official', 'browser_or_desktop'],
      },
    };
    return state;
  });
  const page = await openPage(context, program.consoleURL);
  await waitText(page, '#version', 'v' + MARKUP);

  assert.equal(await textOf(page, '#account-badge'), '连接中');
  assert.equal(await textOf(page, '#account-message'), CENTER_MESSAGE);
  assert.equal(await textOf(page, '#account-phone'), MARKUP);
  assert.equal(await textOf(page, '#account-progress'), '第 3 轮 · ' + SCRIPT_END + RTL);
  assert.equal(await textOf(page, '#full-control'), '关闭完全控制');
  assert.ok(await isShown(page, '#desktop-stop'));
  assert.ok(!(await isShown(page, '#desktop-resume')));

  assert.equal(await textOf(page, '#pair-code'), '已失效');
  assert.equal(await textOf(page, '#pair-expiry'), '点击刷新获取新的配对码');
  assert.equal(await textOf(page, '#pair-fingerprint'), QUOTES);
  assert.equal(await textOf(page, '#pending-name'), MARKUP + LONG);
  assert.equal(await textOf(page, '#pending-peer'), QUOTES);
  const urls = await page.$$eval('#pair-urls li', (items) =>
    items.map((li) => {
      const a = li.querySelector('a');
      return a ? { text: a.textContent, href: a.getAttribute('href'), target: a.target, rel: a.rel } : { text: li.textContent };
    }));
  assert.deepEqual(urls, [
    { text: 'javascript:window.__pwned=7' },
    {
      text: 'https://192.0.2.10:8443/phone?<b>x</b>',
      href: 'https://192.0.2.10:8443/phone?%3Cb%3Ex%3C/b%3E',
      target: '_blank',
      rel: 'noopener noreferrer',
    },
    { text: MARKUP },
  ]);

  assert.equal(await inputValue(page, '#workspace-path'), RTL + LONG);
  assert.ok(await page.isDisabled('#workspace-change'), 'no workspace change while a task runs');
  assert.equal(await textOf(page, '#execution-state'), '消息执行已暂停：' + CENTER_MESSAGE);
  assert.ok(await isShown(page, '#execution-resume'));
  assert.equal(await inputValue(page, '#exec-recipients'), `${MARKUP}|wecom|${QUOTES}`);
  assert.equal(await inputValue(page, '#exec-browser-path'), SCRIPT_END);
  assert.equal(await inputValue(page, '#exec-corp-id'), QUOTES);
  assert.equal(await inputValue(page, '#exec-fallback'), 'browser');
  assert.equal(await inputValue(page, '#exec-secret'), '');
  assert.equal(await textOf(page, '#exec-secret-hint'), '已保存 Secret；留空则保持不变。');

  const tasks = await page.$$eval('#tasks .task', (items) =>
    items.map((t) => ({
      command: t.querySelector('.task-command').textContent,
      badge: t.querySelector('.badge').textContent,
      badgeClass: t.querySelector('.badge').className,
      message: t.querySelector('.task-message').textContent,
      result: t.querySelector('.task-result')?.textContent ?? null,
      progress: t.querySelector('progress')?.value ?? null,
    })));
  assert.deepEqual(tasks, [
    { command: MARKUP, badge: '已完成', badgeClass: 'badge state-done', message: LONG, result: '结果已保存到工作目录：' + SCRIPT_END + '/文件清单.csv', progress: null },
    { command: EMOJI + RTL, badge: '<b>bad</b>', badgeClass: 'badge', message: QUOTES, result: null, progress: null },
    { command: LONG, badge: '执行中', badgeClass: 'badge state-running', message: '已复制 ' + MARKUP, result: null, progress: 40 },
  ]);
  assert.ok(await isShown(page, '#task-stop'));

  await checkInert(page, '/desktop.js', 'console');
  await checkLayout(page, 'console at 1280 × 800');
  await page.setViewportSize(PHONE_VIEWPORT);
  await checkLayout(page, 'console at 390 × 844');
  await page.setViewportSize(DESKTOP_VIEWPORT);
  await checkClean(context, record);
  await context.close();
});

test('the phone page shows tasks, files, results and ids from its replies as text', async () => {
  const { context, record } = await newContext(browser, { viewport: PHONE_VIEWPORT, mobile: true });
  const created = new Date().toISOString();
  const oddId = '../../x y&z=1#?';
  await context.route('**/api/status', (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json; charset=utf-8',
      body: JSON.stringify({
        expires: created,
        name: MARKUP,
        version: MARKUP,
        workspace: RTL + LONG,
        tasks: [
          {
            id: 'p'.repeat(64), command: MARKUP, kind: MARKUP, state: 'planned', message: SCRIPT_END, progress: 0,
            files: [{ name: MARKUP, size: 12, modified: created }, { name: LONG, size: 1, modified: created }],
            skipped: 0, created,
          },
          {
            id: oddId, command: QUOTES, kind: 'report', state: 'done', message: RTL + EMOJI, progress: 100,
            files: [{ name: QUOTES, size: 3, modified: created }], skipped: 0, result: MARKUP + '/文件清单.csv', created,
          },
          { id: 'r'.repeat(64), command: LONG, kind: 'classify', state: 'running', message: LONG, progress: 55, files: [], skipped: 0, created },
        ],
      }),
    }));
  const page = await openPage(context, program.phoneOrigin + '/phone');
  await waitText(page, '#badge', '电脑已连接');
  assert.equal(await textOf(page, '#workspace'), RTL + LONG);

  const tasks = await page.$$eval('#tasks .task', (items) =>
    items.map((t) => ({
      command: t.querySelector('.task-command').textContent,
      badge: t.querySelector('.badge').textContent,
      message: t.querySelector('.task-message').textContent,
      note: t.querySelector('.task-note')?.textContent ?? null,
      summary: t.querySelector('summary')?.textContent ?? null,
      files: [...t.querySelectorAll('.files li')].map((li) => li.textContent),
      buttons: [...t.querySelectorAll('button')].map((b) => b.textContent),
      download: t.querySelector('a.download')?.getAttribute('href') ?? null,
      result: t.querySelector('.task-result')?.textContent ?? null,
      progress: t.querySelector('progress')?.value ?? null,
    })));
  assert.deepEqual(tasks, [
    {
      command: MARKUP, badge: '等待确认', message: SCRIPT_END, note: '只读取文件列表，不修改文件。', summary: '2 个文件',
      files: [MARKUP + ' · 12 B', LONG + ' · 1 B'], buttons: ['确认执行', '取消'], download: null, result: null, progress: null,
    },
    {
      command: QUOTES, badge: '已完成', message: RTL + EMOJI, note: null, summary: '1 个文件', files: [QUOTES + ' · 3 B'],
      buttons: [], download: '/api/result?id=' + encodeURIComponent(oddId), result: '电脑结果位置：' + MARKUP + '/文件清单.csv',
      progress: null,
    },
    {
      command: LONG, badge: '执行中', message: LONG, note: null, summary: null, files: [], buttons: ['停止任务'],
      download: null, result: null, progress: 55,
    },
  ]);
  await page.click('#tasks details summary');
  await checkInert(page, '/phone.js', 'phone');
  await checkLayout(page, 'phone at 390 × 844');
  await checkClean(context, record);
  await context.close();
});

test('my works shows names and ids from the list as text and links them encoded', async () => {
  const { context, record } = await newContext(browser);
  const oddId = 'AbCd&view=x#/../y z';
  let reply = {
    status: 200,
    body: JSON.stringify({
      artifacts: [
        { id: oddId, filename: MARKUP + '.docx', kind: 'docx', path: 'x', size: 1025, created: Date.UTC(2026, 9, 22, 2, 3, 4), owner: 'cloud:x', sha256: '', spec_hash: '' },
        { id: '0'.repeat(32), filename: LONG + '.pdf', kind: 'pdf', path: 'y', size: 1, created: Date.UTC(2026, 9, 21), owner: 'cloud:x', sha256: '', spec_hash: '' },
      ],
    }),
  };
  await context.route('**/api/local/artifacts', (route) =>
    route.fulfill({ status: reply.status, contentType: reply.type ?? 'application/json; charset=utf-8', body: reply.body }));
  await newPageThroughKey(context, program, 'artifacts');
  const page = context.pages()[0];
  await waitText(page, '#status', '共 2 个作品');
  const cards = await page.$$eval('#list .artifact', (items) =>
    items.map((c) => ({
      name: c.querySelector('.artifact-name').textContent,
      meta: c.querySelector('.artifact-meta').textContent,
      link: c.querySelector('a').textContent,
      href: c.querySelector('a').getAttribute('href'),
      download: c.querySelector('a').getAttribute('download'),
    })));
  assert.deepEqual(cards, [
    {
      name: MARKUP + '.docx', meta: '2026/10/22 10:03:04 · 2 KB', link: '下载 ' + MARKUP + '.docx',
      href: '/api/local/artifact?id=' + encodeURIComponent(oddId), download: MARKUP + '.docx',
    },
    {
      name: LONG + '.pdf', meta: '2026/10/21 08:00:00 · 1 KB', link: '下载 ' + LONG + '.pdf',
      href: '/api/local/artifact?id=' + '0'.repeat(32), download: LONG + '.pdf',
    },
  ]);
  await checkInert(page, '/artifacts.js', 'my works');
  await checkLayout(page, 'my works at 1280 × 800');
  await page.setViewportSize(PHONE_VIEWPORT);
  await checkLayout(page, 'my works at 390 × 844');

  // The list's own error, as text; "无法读取作品" when the reply has none or is not JSON.
  for (const [next, shown] of [
    [{ status: 500, body: JSON.stringify({ error: MARKUP }) }, MARKUP],
    [{ status: 500, body: '<h1>oops</h1>', type: 'text/html' }, '无法读取作品'],
    [{ status: 400, body: '{"message":"x"}' }, '无法读取作品'],
    [{ status: 200, body: 'not json' }, '无法读取作品'],
    [{ status: 200, body: '{"artifacts":[]}' }, '还没有作品。在电脑聊天中发送制作任务，完成后点击刷新。'],
  ]) {
    reply = next;
    await page.click('#reload');
    await waitText(page, '#status', shown);
  }
  assert.equal(await page.$$eval('#list .artifact', (items) => items.length), 0);
  await checkInert(page, '/artifacts.js', 'my works');
  await checkClean(context, record);
  await context.close();
});

// Logs in through the console address with "&view=artifacts", which lands on my works.
async function newPageThroughKey(context, program, view) {
  const page = await context.newPage();
  const response = await page.goto(program.consoleURL + '&view=' + view);
  assert.equal(response.status(), 200);
  assert.equal(page.url(), program.consoleOrigin + '/artifacts');
  return page;
}

test('replies that are not JSON or lack "error" read "请求失败"', async () => {
  const desk = await openConsole(browser, program);
  let stateReply = null;
  await desk.context.route('**/api/local/state', (route) => (stateReply ? route.fulfill(stateReply) : route.continue()));
  let codeReply = null;
  await desk.context.route('**/api/local/code', (route) => (codeReply ? route.fulfill(codeReply) : route.continue()));

  const broken = [
    { status: 500, contentType: 'text/html', body: '<h1>Internal error</h1>' },
    { status: 200, contentType: 'application/json', body: '{"active":' },
    { status: 400, contentType: 'application/json', body: '{"message":"x"}' },
    { status: 403, contentType: 'application/json', body: '{"error":""}' },
    { status: 502, contentType: 'application/json', body: '{"error":7}' },
    { status: 404, contentType: 'text/plain', body: '404 page not found\n' },
  ];
  for (const reply of broken) {
    stateReply = reply;
    await advance(desk.page);
    await waitText(desk.page, '#notice', '请求失败', `the notice for ${reply.status} ${reply.body}`);
    assert.ok(await isShown(desk.page, '#notice'));
    // A later good reply clears what the poll had shown.
    stateReply = null;
    await advance(desk.page);
    await until(async () => !(await isShown(desk.page, '#notice')), 'the notice to clear');
  }
  for (const reply of broken) {
    codeReply = reply;
    await desk.page.click('#code-refresh');
    await waitText(desk.page, '#notice', '请求失败');
    await desk.page.evaluate(() => {
      document.getElementById('notice').textContent = '';
    });
  }
  // An action's error stays through later polls until the next action.
  codeReply = { status: 409, contentType: 'application/json', body: JSON.stringify({ error: MARKUP }) };
  await desk.page.click('#code-refresh');
  await waitText(desk.page, '#notice', MARKUP);
  await advance(desk.page);
  await sleep(100);
  assert.equal(await textOf(desk.page, '#notice'), MARKUP);

  const phone = await openPhone(browser, program);
  let pairReply = null;
  await phone.context.route('**/api/pair', (route) => (pairReply ? route.fulfill(pairReply) : route.continue()));
  for (const reply of broken) {
    pairReply = reply;
    await phone.page.fill('#pair-code', '123456');
    await phone.page.click('#pair-submit');
    await waitText(phone.page, '#notice', '请求失败');
    assert.ok(!(await phone.page.isDisabled('#pair-submit')), 'the button is free again');
    await phone.page.evaluate(() => {
      document.getElementById('notice').textContent = '';
    });
  }
  // A poll that fails other than with 401 keeps the view and shows the notice.
  let statusReply = { status: 503, contentType: 'text/plain', body: 'busy' };
  await phone.context.route('**/api/status', (route) => (statusReply ? route.fulfill(statusReply) : route.continue()));
  await advance(phone.page);
  await waitText(phone.page, '#notice', '请求失败');
  assert.ok(await isShown(phone.page, '#pair-view'));
  statusReply = null;

  await checkInert(desk.page, '/desktop.js', 'console');
  await checkInert(phone.page, '/phone.js', 'phone');
  await checkClean(desk.context, desk.record);
  await checkClean(phone.context, phone.record);
  await desk.context.close();
  await phone.context.close();
});

test('a denied phone is told so and may pair again', async () => {
  const desk = await openConsole(browser, program);
  const phone = await openPhone(browser, program);
  const code = await refreshCode(desk.page);
  await phone.page.fill('#pair-code', code);
  await phone.page.click('#pair-submit');
  await waitText(phone.page, '#pair-status', '请在电脑上点击“允许连接”。');
  assert.ok(await phone.page.isDisabled('#pair-submit'), 'no second request while waiting');
  // Still waiting: the poll changes nothing.
  await advance(phone.page);
  await sleep(100);
  assert.ok(await isShown(phone.page, '#pair-status'));
  assert.ok(!(await isShown(phone.page, '#notice')));

  await advance(desk.page);
  await until(() => isShown(desk.page, '#deny'), 'the request on the console');
  await desk.page.click('#deny');
  await until(async () => !(await isShown(desk.page, '#pair-pending')), 'the request gone from the console');
  await advance(phone.page);
  await waitText(phone.page, '#notice', '电脑拒绝了连接，请刷新电脑端配对码后重试');
  assert.ok(!(await isShown(phone.page, '#pair-status')));
  assert.ok(!(await phone.page.isDisabled('#pair-submit')));
  assert.ok(await isShown(phone.page, '#pair-view'));
  // The message stays while the phone polls unpaired; the used code is gone on the console.
  await advance(phone.page);
  await sleep(100);
  assert.equal(await textOf(phone.page, '#notice'), '电脑拒绝了连接，请刷新电脑端配对码后重试');
  await advance(desk.page);
  await waitText(desk.page, '#pair-code', '已失效');

  // A fresh code from the console, and the same page pairs.
  await refreshCode(desk.page);
  await pair(desk.page, phone.page);
  assert.ok(!(await isShown(phone.page, '#notice')));
  await checkClean(desk.context, desk.record);
  await checkClean(phone.context, phone.record);
  await desk.page.click('#revoke');
  await waitText(desk.page, '#pair-badge', '等待连接');
  await desk.context.close();
  await phone.context.close();
});
