// The three pages at a desktop window (1280 × 800) and a phone screen (390 × 844): nothing wider
// than the window and every card inside it, in the states a person sees them: the console with a
// paired phone and its tasks, the phone page before and after pairing, my works empty, failing
// and with a list. With ZELT_SCREENSHOT_DIR set, each is also saved there as a PNG (the window,
// and "-full" for the whole page) for a person to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  DESKTOP_VIEWPORT,
  PHONE_VIEWPORT,
  Program,
  advance,
  checkClean,
  checkLayout,
  isShown,
  launchBrowser,
  newContext,
  openConsole,
  openPhone,
  pair,
  presentedCertificate,
  textOf,
  until,
  waitText,
} from './harness.mjs';

const SIZES = [DESKTOP_VIEWPORT, PHONE_VIEWPORT];
const SCREENS = process.env.ZELT_SCREENSHOT_DIR || '';

let program;
let browser;

before(async () => {
  const files = {
    '2024年度预算.xlsx': Buffer.alloc(48213, 1),
    '客户合同（终版）.docx': Buffer.alloc(120455, 2),
    '产品照片.jpg': Buffer.alloc(880123, 3),
    '会议纪要 10月.md': '# 会议纪要\n',
    'README.txt': 'hello\n',
  };
  program = await Program.start({ files });
  browser = await launchBrowser({ trust: [(await presentedCertificate(program.info.phone_port)).pem] });
  if (SCREENS) mkdirSync(SCREENS, { recursive: true });
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// At each size: the layout checks, and the pictures when asked for.
async function look(page, name) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    const what = `${name} at ${size.width} × ${size.height}`;
    await checkLayout(page, what);
    if (SCREENS) {
      await page.evaluate(() => window.scrollTo(0, 0));
      const base = path.join(SCREENS, `${name}-${size.width}x${size.height}`);
      await page.screenshot({ path: `${base}.png` });
      await page.screenshot({ path: `${base}-full.png`, fullPage: true });
    }
  }
}

test('console and phone page, before and after pairing, with tasks', async () => {
  const desk = await openConsole(browser, program);
  const phone = await openPhone(browser, program);
  await look(phone.page, 'phone-pairing');
  await look(desk.page, 'console-start');

  // A pairing waits for the console.
  const code = await textOf(desk.page, '#pair-code');
  await phone.page.fill('#pair-name', '小王的手机');
  await phone.page.fill('#pair-code', code);
  await phone.page.click('#pair-submit');
  await waitText(phone.page, '#pair-status', '请在电脑上点击“允许连接”。');
  await advance(desk.page);
  await until(() => isShown(desk.page, '#approve'), 'the pairing request');
  await look(desk.page, 'console-request');
  await look(phone.page, 'phone-waiting');
  await desk.page.click('#approve');
  await waitText(desk.page, '#pair-badge', '已连接');
  await advance(phone.page);
  await waitText(phone.page, '#badge', '电脑已连接');

  // A finished report and a planned classification.
  await phone.page.click('.quick > button[data-command="生成报告"]');
  await until(async () => (await textOf(phone.page, '#tasks .badge')) === '等待确认', 'the planned report');
  await phone.page.click('#tasks button:text("确认执行")');
  await until(async () => {
    await advance(phone.page);
    return (await textOf(phone.page, '#tasks .badge')) === '已完成';
  }, 'the report');
  await phone.page.click('.quick > button[data-command="分类整理"]');
  await until(async () => (await textOf(phone.page, '#tasks .badge')) === '等待确认', 'the planned classification');
  await phone.page.click('#tasks .task:first-child summary');
  await advance(desk.page);
  await until(async () => (await desk.page.$$('#tasks .task')).length === 2, 'both tasks on the console');
  await look(phone.page, 'phone-tasks');
  await look(desk.page, 'console-paired');

  await checkClean(desk.context, desk.record);
  await checkClean(phone.context, phone.record);
  await desk.context.close();
  await phone.context.close();
});

test('my works: as the program answers today, and with a list', async () => {
  const { context, record } = await newContext(browser);
  let list = null;
  await context.route('**/api/local/artifacts', (route) =>
    list ? route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(list) }) : route.continue());
  const page = await context.newPage();
  await page.goto(program.consoleURL + '&view=artifacts');
  assert.equal(page.url(), program.consoleOrigin + '/artifacts');
  // The program's own list of an empty workspace.
  await waitText(page, '#status', '还没有作品。在电脑聊天中发送制作任务，完成后点击刷新。');
  await look(page, 'artifacts-today');

  const created = Date.now();
  list = {
    artifacts: [
      { id: '9f'.repeat(16), filename: '第三季度销售分析.xlsx', kind: 'xlsx', size: 18734, created },
      { id: '8e'.repeat(16), filename: '新品发布会演示.pptx', kind: 'pptx', size: 1523001, created: created - 3600e3 },
      { id: '7d'.repeat(16), filename: '报销流程图.png', kind: 'png', size: 90211, created: created - 86400e3 },
    ],
  };
  await page.click('#reload');
  await waitText(page, '#status', '共 3 个作品');
  await look(page, 'artifacts-list');
  await checkClean(context, record);
  await context.close();
});
