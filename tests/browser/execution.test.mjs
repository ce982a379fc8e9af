// The "自动执行" card against the program's real message router: a send interrupted before the
// start blocks it and the card resumes it; the form is filled once from the saved settings,
// refused settings show the router's own message, saved ones come back without the secret.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Program, advance, checkClean, isShown, launchBrowser, openConsole, textOf, until, waitText } from './harness.mjs';

const SECRET = 'card-secret-7f3a';
const INTERRUPTED = '上次发送被中断，结果不明；请核对消息后恢复';
const TASK_KEY = crypto.createHash('sha256').update(JSON.stringify(['device:13800000000', 'r-1'])).digest('hex');
const AT = '2026-12-01T08:00:00.123+08:00';

let program;
let browser;

before(async () => {
  // A send that was under way when the program last ended.
  const ledger = {
    config: { fallback: 'desktop', interval_seconds: 15, corp_id: 'ww-corp', agent_id: 1000002, recipients: [], browser_path: '' },
    records: { [TASK_KEY]: { at: AT, state: 'attempting' } },
    blocked: '',
    last_attempt: AT,
  };
  program = await Program.start({ stateFiles: { 'execution.json': JSON.stringify(ledger) } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

function ledger() {
  return JSON.parse(readFileSync(path.join(program.stateDir, 'execution.json'), 'utf8'));
}

test('an interrupted send blocks sending until the card resumes it, its record kept as uncertain', async () => {
  const { context, record, page } = await openConsole(browser, program);
  await waitText(page, '#execution-state', '消息执行已暂停：' + INTERRUPTED);
  assert.ok(await isShown(page, '#execution-resume'));

  await page.click('#execution-resume');
  await waitText(page, '#execution-status', '已恢复后续任务，原发送尝试不会重放。');
  assert.equal(await textOf(page, '#execution-state'), '已启用自动执行；官方接口 → 所选网页或桌面');
  assert.ok(!(await isShown(page, '#execution-resume')));
  const saved = ledger();
  assert.equal(saved.blocked, '');
  assert.deepEqual(saved.records[TASK_KEY], { at: AT, state: 'uncertain' });
  await checkClean(context, record);
  await context.close();
});

test('the form is filled once, refused settings say why, saved ones never bring the secret back', async () => {
  const { context, record, page } = await openConsole(browser, program);
  await waitText(page, '#exec-secret-hint', '尚未保存 Secret。');
  assert.equal(await page.inputValue('#exec-interval'), '15');
  assert.equal(await page.inputValue('#exec-corp-id'), 'ww-corp');
  assert.equal(await page.inputValue('#exec-agent-id'), '1000002');

  // What the user types is not overwritten by the next polls.
  await page.fill('#exec-interval', '2');
  await advance(page, 4000);
  assert.equal(await page.inputValue('#exec-interval'), '2');
  await page.click('#exec-save');
  await waitText(page, '#notice', '发送间隔应为 3 至 300 秒');

  await page.fill('#exec-interval', '20');
  await page.fill('#exec-recipients', '张三|wecom|zhangsan\n客户|wechat_kf|wm1|kf1');
  await page.click('#exec-save');
  await waitText(page, '#notice', '请补全官方通道的企业 ID、Secret、应用 ID 或客服 ID');

  await page.fill('#exec-secret', SECRET);
  await page.click('#exec-save');
  await waitText(page, '#execution-status', '执行设置已保存');
  assert.equal(await page.inputValue('#exec-secret'), '');
  await waitText(page, '#exec-secret-hint', '已保存 Secret；留空则保持不变。');
  assert.equal(await page.inputValue('#exec-recipients'), '张三|wecom|zhangsan\n客户|wechat_kf|wm1|kf1');

  const saved = ledger();
  assert.equal(saved.config.interval_seconds, 20);
  assert.deepEqual(saved.config.recipients[1], { name: '客户', provider: 'wechat_kf', id: 'wm1', service: 'kf1' });
  assert.ok(typeof saved.config.secret === 'string' && saved.config.secret.startsWith('sealed:'));

  // Saved again with the secret field left empty: the stored one stays.
  await page.fill('#exec-interval', '25');
  await page.click('#exec-save');
  await until(() => ledger().config.interval_seconds === 25, 'the second save');
  await waitText(page, '#execution-status', '执行设置已保存');
  assert.equal(ledger().config.secret, saved.config.secret);

  // No reply the page received carries the secret.
  await advance(page);
  const bodies = await page.evaluate(async () => {
    const replies = [];
    for (const route of ['state', 'execution/state']) {
      const response = await fetch('/api/local/' + route, { cache: 'no-store' });
      replies.push(await response.text());
    }
    return replies;
  });
  for (const body of bodies) assert.ok(!body.includes(SECRET), body);
  await checkClean(context, record);
  await context.close();
});

test('the web login button shows the router\'s answer', async () => {
  const { context, record, page } = await openConsole(browser, program);
  await page.click('#exec-browser');
  await waitText(page, '#notice', '未找到 Chrome 或 Edge，请在执行设置填写浏览器程序完整路径');
  await checkClean(context, record);
  await context.close();
});
