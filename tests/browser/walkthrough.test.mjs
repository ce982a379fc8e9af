// The console and the phone page together over the real program, as a person uses them: the
// console logs in through its address, the phone trusts only the certificate whose fingerprint
// the console shows, pairs, plans, confirms and downloads an inventory; the console revokes,
// changes the workspace and quits.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  Program,
  advance,
  checkClean,
  isShown,
  launchBrowser,
  openConsole,
  openPhone,
  pair,
  presentedCertificate,
  refreshCode,
  textOf,
  until,
  waitText,
} from './harness.mjs';

const FILES = {
  '合同-2024.txt': '甲方,乙方\n',
  'budget.xlsx': Buffer.alloc(2048, 7),
  '会议纪要.md': '# 纪要\n',
};

let program;
let browser;
let certificate;

before(async () => {
  program = await Program.start({ files: FILES });
  certificate = await presentedCertificate(program.info.phone_port);
  browser = await launchBrowser({ trust: [certificate.pem] });
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test('a phone page under another certificate is refused: no certificate error is ignored', async () => {
  const other = await Program.start();
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    await assert.rejects(page.goto(other.phoneOrigin + '/phone'), /ERR_CERT_AUTHORITY_INVALID/);
    await context.close();
  } finally {
    await other.stop();
  }
});

test('console and phone from login to quit', async () => {
  const desk = await openConsole(browser, program);

  // The certificate the phone's browser trusts is the one whose fingerprint the console shows;
  // only then does the phone open its page.
  await desk.page.click('#pair-card summary');
  assert.ok(await isShown(desk.page, '#pair-fingerprint'));
  assert.equal(await textOf(desk.page, '#pair-fingerprint'), certificate.sha256);
  const phone = await openPhone(browser, program);

  // A phone that never paired sees the pairing view, without a message, poll after poll.
  assert.ok(await isShown(phone.page, '#pair-view'));
  assert.equal(await textOf(phone.page, '#badge'), '连接电脑');
  await advance(phone.page);
  await advance(phone.page);
  assert.ok(!(await isShown(phone.page, '#notice')), 'no message for a phone that never paired');
  assert.ok(!(await isShown(phone.page, '#task-view')));

  // Five wrong codes use the code up: the phone reads the server's messages, the console shows
  // "已失效" and how to get a new one.
  const code = await textOf(desk.page, '#pair-code');
  assert.match(code, /^[0-9]{6}$/);
  assert.match(await textOf(desk.page, '#pair-expiry'), /^有效至 \d{1,2}:\d{2}:\d{2}$/);
  const wrong = String((Number(code) + 1) % 1000000).padStart(6, '0');
  for (let i = 0; i < 5; i++) {
    await phone.page.fill('#pair-code', wrong);
    await phone.page.click('#pair-submit');
    await waitText(phone.page, '#notice', '配对码错误');
    await phone.page.evaluate(() => {
      document.getElementById('notice').textContent = '';
    });
  }
  await phone.page.fill('#pair-code', code);
  await phone.page.click('#pair-submit');
  await waitText(phone.page, '#notice', '配对码已失效，请在电脑端刷新');
  await advance(desk.page);
  await waitText(desk.page, '#pair-code', '已失效');
  assert.equal(await textOf(desk.page, '#pair-expiry'), '点击刷新获取新的配对码');

  await refreshCode(desk.page);
  assert.ok(!(await isShown(desk.page, '#notice')));

  await pair(desk.page, phone.page, '我的测试手机');
  assert.equal(await textOf(desk.page, '#phone-name'), '我的测试手机');
  assert.equal(await textOf(desk.page, '#phone-peer'), '127.0.0.1');
  assert.ok(await isShown(phone.page, '#task-view'));
  assert.equal(await textOf(phone.page, '#workspace'), program.workspace);
  assert.ok(!(await isShown(phone.page, '#notice')));

  // Plan a report, look at its files, confirm it.
  await phone.page.click('.quick > button[data-command="生成报告"]');
  await until(async () => (await textOf(phone.page, '#tasks .badge')) === '等待确认', 'the planned report');
  assert.equal(await textOf(phone.page, '#tasks .task-command'), '生成报告');
  assert.equal(await textOf(phone.page, '#tasks .task-note'), '将在工作目录生成 CSV 文件清单。');
  assert.equal(await textOf(phone.page, '#tasks summary'), '3 个文件');
  const listed = await phone.page.$$eval('#tasks .files li', (items) => items.map((i) => i.textContent));
  const sizes = Object.fromEntries(Object.entries(FILES).map(([name, content]) => [name, Buffer.byteLength(content)]));
  // In byte order of the names.
  assert.deepEqual(listed, ['budget.xlsx', '会议纪要.md', '合同-2024.txt'].map((n) => `${n} · ${sizes[n]} B`));
  await phone.page.click('#tasks button:text("确认执行")');
  await until(async () => {
    await advance(phone.page);
    return (await textOf(phone.page, '#tasks .badge')) === '已完成';
  }, 'the report to finish');
  const where = await textOf(phone.page, '#tasks .task-result');
  assert.match(where, /^电脑结果位置：AI-结果-\d{8}-\d{6}-[0-9a-f]{8}\/文件清单\.csv$/);
  const result = where.slice('电脑结果位置：'.length);

  // The console lists the same task with its result.
  await advance(desk.page);
  await waitText(desk.page, '#tasks .badge', '已完成');
  assert.equal(await textOf(desk.page, '#tasks .task-result'), '结果已保存到工作目录：' + result);

  // The download is the inventory in the workspace, byte for byte.
  const [download] = await Promise.all([
    phone.page.waitForEvent('download'),
    phone.page.click('#tasks a.download'),
  ]);
  assert.equal(download.suggestedFilename(), '文件清单.csv');
  const saved = await download.path();
  assert.deepEqual(readFileSync(saved), readFileSync(path.join(program.workspace, result)));
  const href = await phone.page.getAttribute('#tasks a.download', 'href');
  assert.match(href, /^\/api\/result\?id=[0-9a-f]{64}$/);

  // Revoking on the console sends the phone back to pairing, with the server's text.
  await desk.page.click('#revoke');
  await waitText(desk.page, '#pair-badge', '等待连接');
  await advance(phone.page);
  await waitText(phone.page, '#notice', '未连接电脑或连接已过期，请重新配对');
  assert.ok(await isShown(phone.page, '#pair-view'));
  assert.ok(!(await isShown(phone.page, '#task-view')));
  assert.equal(await textOf(phone.page, '#badge'), '连接电脑');
  // The message stays while the phone keeps polling unpaired.
  await advance(phone.page);
  await sleep(100);
  assert.equal(await textOf(phone.page, '#notice'), '未连接电脑或连接已过期，请重新配对');

  // "更换目录": a relative path is refused with the server's text, a real folder is taken.
  await desk.page.fill('#workspace-path', 'relative/folder');
  await desk.page.click('#workspace-change');
  await waitText(desk.page, '#notice', '请输入现有文件夹的完整绝对路径');
  const second = path.join(program.dir, '第二个目录');
  mkdirSync(second);
  await desk.page.fill('#workspace-path', second + '/');
  await desk.page.click('#workspace-change');
  await until(async () => (await desk.page.inputValue('#workspace-path')) === second, 'the cleaned new path');
  assert.ok(!(await isShown(desk.page, '#notice')));
  const state = await desk.page.evaluate(async () => (await fetch('/api/local/state')).json());
  assert.equal(state.workspace, second);
  // The tasks went with the old folder.
  await until(() => isShown(desk.page, '#tasks-empty'), 'the empty task list');
  assert.equal(await textOf(desk.page, '#tasks-empty'), '连接手机后，任务进度会显示在这里');

  await checkClean(desk.context, desk.record);
  await checkClean(phone.context, phone.record);

  // "退出程序": the page is replaced, no request leaves it any more, the program exits 0.
  await desk.page.click('#quit');
  await waitText(desk.page, 'body', '电脑端已退出，现在可以关闭此窗口。');
  const { code: exitCode, signal } = await program.exited;
  assert.deepEqual({ exitCode, signal }, { exitCode: 0, signal: null });
  const sent = desk.record.requests.length;
  await advance(desk.page, 120000);
  await sleep(300);
  assert.deepEqual(desk.record.requests.slice(sent), [], 'requests after quitting');
  await checkClean(desk.context, desk.record);
});
