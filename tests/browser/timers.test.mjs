// The pages' timers and the account and message-delivery cards, driven with Playwright's clock:
// the 2 s poll, lists redrawn only when they changed, fields filled once, the 60 s wait of the
// SMS button, what each button posts. No account center answers the program here and the
// message routes are not in it yet: against it the cards show the errors they get; replies are
// played here where a test needs one.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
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
  presentedCertificate,
  textOf,
  until,
  waitText,
} from './harness.mjs';

let program;
let browser;

before(async () => {
  program = await Program.start();
  browser = await launchBrowser({ trust: [(await presentedCertificate(program.info.phone_port)).pem] });
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const count = (record, method, path) => record.requests.filter((r) => r.method === method && r.path === path).length;
const posted = (record, path) =>
  record.requests.filter((r) => r.method === 'POST' && r.path === path).map((r) => JSON.parse(r.body));

// A console whose state replies are the program's with the given members replaced.
async function consoleWith(members) {
  const { context, record } = await newContext(browser);
  let current = members;
  await editState(context, (state) => ({ ...state, ...current }));
  const page = await openPage(context, program.consoleURL);
  await waitText(page, '#version', 'v' + program.info.version);
  const set = (next) => {
    current = next;
  };
  return { context, record, page, set };
}

// Answers a POST route with 200 and the reply, and nothing else.
async function answer(context, path, reply = { ok: true }) {
  await context.route(`**${path}`, (route) =>
    route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(reply) }));
}

test('the console polls every 2000 ms and only then', async () => {
  const desk = await openConsole(browser, program);
  const polls = () => count(desk.record, 'GET', '/api/local/state');
  await until(() => polls() === 1, 'the first poll');
  await advance(desk.page, 1999);
  await sleep(150);
  assert.equal(polls(), 1);
  await advance(desk.page, 1);
  await until(() => polls() === 2, 'the second poll');
  for (let i = 3; i <= 5; i++) {
    await advance(desk.page);
    await until(() => polls() === i, `poll ${i}`);
  }
  // Polls that fall due while one is still under way make one more request, not a queue. The
  // replies are held here: one poll is sent and held first (the fifth may still be under way
  // when the clock moves, in which case the tick asks for one more and that one is held), and
  // only then do the ten polls of the next 20 s fall due, all of them finding it under way.
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await desk.context.route('**/api/local/state', async (route) => {
    await held;
    await route.continue();
  });
  const due = polls();
  await advance(desk.page);
  await until(() => polls() === due + 1, 'the poll that fell due first');
  await advance(desk.page, 20000);
  await sleep(300);
  assert.equal(polls(), due + 1, 'requests while one is under way');
  release();
  await until(() => polls() === due + 2, 'the one poll made after it');
  await sleep(300);
  assert.equal(polls(), due + 2, 'requests after the held one ended');
  await desk.context.unrouteAll({ behavior: 'ignoreErrors' });
  const before = polls();
  // An action refreshes at once.
  await desk.page.click('#code-refresh');
  await until(() => polls() === before + 1, 'the refresh after the action');
  await checkClean(desk.context, desk.record);
  await desk.context.close();
});

test('the phone page polls every 2000 ms', async () => {
  const { context, record } = await newContext(browser, { mobile: true });
  const page = await openPage(context, program.phoneOrigin + '/phone');
  const polls = () => count(record, 'GET', '/api/status');
  await until(() => polls() === 1, 'the first poll');
  await advance(page, 1999);
  await sleep(150);
  assert.equal(polls(), 1);
  await advance(page, 2001);
  await until(() => polls() === 3, 'two more polls');
  await checkClean(context, record);
  await context.close();
});

test('task lists are redrawn only when they changed; the workspace field is filled once', async () => {
  const created = new Date().toISOString();
  const task = (command, state, progress = 0) => ({
    id: command.padEnd(64, '0'), command, kind: 'list', state, message: '处理当前目录的 0 个文件；跳过 0 项子目录、隐藏文件及链接',
    progress, files: [], skipped: 0, created,
  });
  const desk = await consoleWith({ tasks: [task('列出文件', 'planned')], active: false });
  await waitText(desk.page, '#tasks .task-command', '列出文件');
  assert.equal(await textOf(desk.page, '#tasks .badge'), '待确认');
  const mark = () => desk.page.evaluate(() => {
    document.querySelector('#tasks .task').__drawn = true;
  });
  const same = () => desk.page.evaluate(() => document.querySelector('#tasks .task').__drawn === true);
  await mark();
  await advance(desk.page);
  await sleep(150);
  assert.ok(await same(), 'an unchanged list keeps its elements');

  desk.set({ tasks: [task('列出文件', 'running', 40)], active: true });
  await advance(desk.page);
  await waitText(desk.page, '#tasks .badge', '执行中');
  assert.ok(!(await same()), 'a changed list is drawn again');
  assert.equal(await desk.page.$eval('#tasks progress', (p) => p.value), 40);
  assert.ok(await isShown(desk.page, '#task-stop'));
  assert.ok(await desk.page.isDisabled('#workspace-change'));

  // "停止当前任务" posts the stop route.
  await answer(desk.context, '/api/local/stop');
  await desk.page.click('#task-stop');
  await until(() => posted(desk.record, '/api/local/stop').length === 1, 'the stop request');
  assert.deepEqual(posted(desk.record, '/api/local/stop'), [{}]);

  // What the user types stays: the field was filled from the first state only.
  await desk.page.fill('#workspace-path', '/正在输入');
  desk.set({ tasks: [], active: false, workspace: '/别处' });
  await advance(desk.page);
  await until(() => isShown(desk.page, '#tasks-empty'), 'the empty list');
  assert.equal(await textOf(desk.page, '#tasks-empty'), '连接手机后，任务进度会显示在这里');
  assert.equal(await desk.page.inputValue('#workspace-path'), '/正在输入');
  assert.ok(!(await desk.page.isDisabled('#workspace-change')));
  assert.ok(!(await isShown(desk.page, '#task-stop')));
  await checkClean(desk.context, desk.record);
  await desk.context.close();
});

test('the SMS button waits 60 s after a sent code and is free at once after a failure', async () => {
  const desk = await openConsole(browser, program);
  const sends = () => posted(desk.record, '/api/local/cloud/sms/send');

  // A number of the wrong form sends nothing.
  for (const phone of ['', '1234', '12812345678', '1381234567', '1381234567x', '23812345678']) {
    await desk.page.fill('#login-phone', phone);
    await desk.page.click('#sms-send');
    await waitText(desk.page, '#notice', '请输入 11 位手机号');
    await desk.page.evaluate(() => {
      document.getElementById('notice').textContent = '';
    });
  }
  assert.deepEqual(sends(), []);

  // No center answers the program here: the call's error, and the button is free.
  await desk.page.fill('#login-phone', '13812345678');
  await desk.page.click('#sms-send');
  await waitText(desk.page, '#notice', '暂时无法连接中心服务');
  assert.ok(!(await desk.page.isDisabled('#sms-send')));
  assert.deepEqual(sends(), [{ phone: '13812345678' }]);

  await answer(desk.context, '/api/local/cloud/sms/send');
  await desk.page.click('#sms-send');
  await waitText(desk.page, '#account-status', '验证码已发送，5 分钟内有效。');
  assert.ok(!(await isShown(desk.page, '#notice')));
  assert.ok(await desk.page.isDisabled('#sms-send'));
  await advance(desk.page, 59000);
  await sleep(100);
  assert.ok(await desk.page.isDisabled('#sms-send'), 'still waiting after 59 s');
  await advance(desk.page, 1000);
  await until(async () => !(await desk.page.isDisabled('#sms-send')), 'the button after 60 s');
  assert.equal(sends().length, 2);
  await checkClean(desk.context, desk.record);
  await desk.context.close();
});

test('signing in posts phone, code and consent; a failed sign-in shows its error and keeps the code', async () => {
  const desk = await openConsole(browser, program);
  await desk.page.fill('#login-phone', '13812345678');
  await desk.page.fill('#login-code', '12');
  await desk.page.click('#login');
  await waitText(desk.page, '#notice', '请输入 4 位短信验证码');
  assert.deepEqual(posted(desk.record, '/api/local/cloud/login'), []);

  await desk.page.fill('#login-code', '0427');
  await desk.page.click('#login');
  await waitText(desk.page, '#notice', '手机号验证失败，请重新获取验证码');
  assert.equal(await desk.page.inputValue('#login-code'), '0427', 'a failed sign-in keeps the code');

  await answer(desk.context, '/api/local/cloud/login');
  await desk.page.click('#login');
  await waitText(desk.page, '#account-status', '登录成功，请在手机端的「连接电脑」选择此设备。');
  assert.equal(await desk.page.inputValue('#login-code'), '');
  assert.deepEqual(posted(desk.record, '/api/local/cloud/login'), [
    { phone: '13812345678', code: '0427', allow: true },
    { phone: '13812345678', code: '0427', allow: true },
  ]);
  await checkClean(desk.context, desk.record);
  await desk.context.close();
});

test('the signed-in account card: badge, progress and the desktop control buttons', async () => {
  const cloud = (online, progress = { phase: '', message: '', updated: 0 }) => ({
    enabled: true, online, phone: '13812345678', device_id: 'd'.repeat(32), device_name: '我的电脑', message: '正在连接中心服务',
    chat: null, chat_running: false, progress,
  });
  const desktop = (enabled, full) => ({ available: true, enabled, install_allowed: full, full_control: full, installer_available: true, install: null });
  const desk = await consoleWith({ cloud: cloud(false), desktop: desktop(true, false) });
  await waitText(desk.page, '#account-badge', '连接中');
  assert.ok(!(await isShown(desk.page, '#account-signed-out')));
  assert.equal(await textOf(desk.page, '#account-phone'), '13812345678');
  assert.equal(await textOf(desk.page, '#account-message'), '正在连接中心服务');
  assert.equal(await textOf(desk.page, '#account-progress'), '电脑控制默认开启，可随时停止。');
  assert.equal(await textOf(desk.page, '#full-control'), '开启完全控制');
  assert.ok(await isShown(desk.page, '#desktop-stop'));
  assert.ok(!(await isShown(desk.page, '#desktop-resume')));

  for (const path of ['/api/local/cloud/stop', '/api/local/desktop/permissions', '/api/local/cloud/logout']) {
    await answer(desk.context, path);
  }
  const all = { enabled: true, install: true, full_control: true };
  await desk.page.click('#full-control');
  await until(() => posted(desk.record, '/api/local/desktop/permissions').length === 1, 'turning full control on');
  assert.deepEqual(posted(desk.record, '/api/local/desktop/permissions'), [all]);
  await desk.page.click('#desktop-stop');
  await until(() => posted(desk.record, '/api/local/cloud/stop').length === 1, 'stopping');

  desk.set({ cloud: cloud(true, { phase: 'operating', message: '正在点击“发送”', round: 2, updated: 1 }), desktop: desktop(true, true) });
  await advance(desk.page);
  await waitText(desk.page, '#account-badge', '在线');
  assert.equal(await textOf(desk.page, '#account-progress'), '第 2 轮 · 正在点击“发送”');
  assert.equal(await textOf(desk.page, '#full-control'), '关闭完全控制');
  await desk.page.click('#full-control');
  await until(() => posted(desk.record, '/api/local/cloud/stop').length === 2, 'turning full control off');

  desk.set({ cloud: cloud(true), desktop: desktop(false, false) });
  await advance(desk.page);
  await until(() => isShown(desk.page, '#desktop-resume'), 'the resume button');
  assert.ok(!(await isShown(desk.page, '#desktop-stop')));
  await desk.page.click('#desktop-resume');
  await until(() => posted(desk.record, '/api/local/desktop/permissions').length === 2, 'resuming');
  await desk.page.click('#logout');
  await until(() => posted(desk.record, '/api/local/cloud/logout').length === 1, 'signing out');
  assert.deepEqual(posted(desk.record, '/api/local/desktop/permissions'), [all, all]);
  assert.deepEqual(posted(desk.record, '/api/local/cloud/stop'), [{}, {}]);
  assert.deepEqual(posted(desk.record, '/api/local/cloud/logout'), [{}]);

  desk.set({ cloud: { enabled: false, online: false, message: '' }, desktop: null });
  await advance(desk.page);
  await waitText(desk.page, '#account-badge', '未登录');
  assert.ok(await isShown(desk.page, '#account-signed-out'));
  assert.ok(!(await isShown(desk.page, '#account-message')), 'an empty message takes no line');
  await checkClean(desk.context, desk.record);
  await desk.context.close();
});

test('the message delivery card: without a router, and what it posts and shows', async () => {
  // A console state without a router (a program built without one) shows the route's text.
  const absent = await consoleWith({ execution: null });
  assert.equal(await textOf(absent.page, '#execution-state'), '执行路由尚未初始化');
  assert.ok(!(await isShown(absent.page, '#execution-resume')));
  await absent.context.close();

  const config = {
    fallback: 'desktop', interval_seconds: 10, corp_id: 'ww1', agent_id: 1000002,
    recipients: [{ name: '张三', provider: 'wecom', id: 'zhangsan' }, { name: '客户', provider: 'wechat_kf', id: 'wm1', service: 'kf1' }],
    browser_path: '',
  };
  const execution = (blocked, secret) => ({ config, secret_configured: secret, blocked, order: ['official', 'browser_or_desktop'] });
  const desk = await consoleWith({ execution: execution('发送结果未核实，请核对账号和聊天记录后恢复', false) });
  await waitText(desk.page, '#execution-state', '消息执行已暂停：发送结果未核实，请核对账号和聊天记录后恢复');
  assert.equal(await desk.page.inputValue('#exec-recipients'), '张三|wecom|zhangsan\n客户|wechat_kf|wm1|kf1');
  assert.equal(await desk.page.inputValue('#exec-agent-id'), '1000002');
  assert.equal(await textOf(desk.page, '#exec-secret-hint'), '尚未保存 Secret。');

  // A line of two fields is refused here, and nothing is sent.
  await desk.page.fill('#exec-recipients', '张三|wecom|zhangsan\n李四|wecom');
  await desk.page.click('#exec-save');
  await waitText(desk.page, '#notice', '每行映射需要 3 或 4 个字段');
  assert.deepEqual(posted(desk.record, '/api/local/execution/config'), []);

  // Saved: the reply redraws the form, the secret field is emptied.
  const saved = { ...execution('', true), config: { ...config, fallback: 'browser', interval_seconds: 30 } };
  await answer(desk.context, '/api/local/execution/config', saved);
  desk.set({ execution: saved });
  await desk.page.fill('#exec-recipients', ' 张三 | wecom | zhangsan \n\n客户|wechat_kf|wm1|kf1');
  await desk.page.selectOption('#exec-fallback', 'browser');
  await desk.page.fill('#exec-interval', '30');
  await desk.page.fill('#exec-secret', 's3cret');
  await desk.page.click('#exec-save');
  await waitText(desk.page, '#execution-status', '执行设置已保存');
  assert.deepEqual(posted(desk.record, '/api/local/execution/config'), [{
    fallback: 'browser', interval_seconds: 30, browser_path: '', corp_id: 'ww1', agent_id: 1000002, secret: 's3cret',
    recipients: [
      { name: '张三', provider: 'wecom', id: 'zhangsan', service: '' },
      { name: '客户', provider: 'wechat_kf', id: 'wm1', service: 'kf1' },
    ],
  }]);
  assert.equal(await desk.page.inputValue('#exec-secret'), '');
  assert.equal(await textOf(desk.page, '#exec-secret-hint'), '已保存 Secret；留空则保持不变。');
  assert.equal(await textOf(desk.page, '#execution-state'), '已启用自动执行；官方接口 → 所选网页或桌面');
  assert.ok(!(await isShown(desk.page, '#execution-resume')));

  // Blocked again: resuming shows its note.
  await answer(desk.context, '/api/local/execution/resume', execution('', true));
  desk.set({ execution: execution('上次发送被中断，结果不明；请核对消息后恢复', true) });
  await advance(desk.page);
  await until(() => isShown(desk.page, '#execution-resume'), 'the resume button');
  assert.equal(await textOf(desk.page, '#execution-state'), '消息执行已暂停：上次发送被中断，结果不明；请核对消息后恢复');
  desk.set({ execution: execution('', true) });
  await desk.page.click('#execution-resume');
  await waitText(desk.page, '#execution-status', '已恢复后续任务，原发送尝试不会重放。');
  assert.ok(!(await isShown(desk.page, '#execution-resume')));
  assert.deepEqual(posted(desk.record, '/api/local/execution/resume'), [{}]);

  const message = '已打开独立网页微信会话；若尚未登录，请按微信页面正常扫码登录';
  await answer(desk.context, '/api/local/execution/browser', { message });
  await desk.page.click('#exec-browser');
  await waitText(desk.page, '#execution-status', message);
  await checkClean(desk.context, desk.record);
  await desk.context.close();
});

test('after "退出程序" a pending SMS wait and the poll send nothing', async () => {
  const other = await Program.start();
  try {
    const { context, record } = await newContext(browser);
    await answer(context, '/api/local/cloud/sms/send');
    const page = await openPage(context, other.consoleURL);
    await waitText(page, '#version', 'v' + other.info.version);
    await page.fill('#login-phone', '13812345678');
    await page.click('#sms-send');
    await waitText(page, '#account-status', '验证码已发送，5 分钟内有效。');
    await page.click('#quit');
    await waitText(page, 'body', '电脑端已退出，现在可以关闭此窗口。');
    const sent = record.requests.length;
    await advance(page, 600000);
    await sleep(200);
    assert.deepEqual(record.requests.slice(sent), []);
    assert.deepEqual(await other.exited, { code: 0, signal: null });
    await checkClean(context, record);
    await context.close();
  } finally {
    await other.stop();
  }
});

test('the shared checks see a policy violation, a stored value and a page wider than the window', async () => {
  const desk = await openConsole(browser, program);
  await desk.page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.__ran = true;';
    document.body.append(script);
  });
  assert.equal(await desk.page.evaluate(() => window.__ran ?? false), false, 'the policy blocked the inline script');
  await assert.rejects(checkClean(desk.context, desk.record), /violations|policy/);
  await desk.context.close();

  const other = await openConsole(browser, program);
  await other.page.evaluate(() => sessionStorage.setItem('k', 'v'));
  await assert.rejects(checkClean(other.context, other.record), /storage/);
  await other.page.evaluate(() => {
    sessionStorage.clear();
    document.getElementById('account-message').hidden = false;
    document.getElementById('account-message').textContent = 'W'.repeat(400);
    document.body.style.overflowWrap = 'normal';
  });
  await assert.rejects(checkLayout(other.page, 'console'), /wide|outside/);
  await other.context.close();
});
