// The account card against a real account center: the program signed in to the development
// center (tools/dev-center) on loopback, the card driven in Chromium. The code comes from the
// center's record, as a person reads it from its output; what the center received is read there
// too.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  DevCenter,
  Program,
  advance,
  checkClean,
  editState,
  isShown,
  launchBrowser,
  openConsole,
  textOf,
  until,
  waitText,
} from './harness.mjs';

const PHONE = '13812345678';

let center;
let program;
let browser;

before(async () => {
  center = await DevCenter.start();
  program = await Program.start({ center });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await center?.stop();
});

// Lets the page poll until the selector reads the text; the program talks to the center in real
// time, the page only when its clock is moved on.
async function pollUntil(page, selector, expected, what) {
  return until(async () => {
    await advance(page);
    return (await textOf(page, selector)) === expected;
  }, what, 20000);
}

test('the account card signs in at a center, shows the connection, stops a chat and signs out', async () => {
  const { context, record, page } = await openConsole(browser, program);
  await waitText(page, '#account-badge', '未登录');

  // The SMS code: sent by the center, the button waits 60 s.
  await page.fill('#login-phone', PHONE);
  await page.click('#sms-send');
  await waitText(page, '#account-status', '验证码已发送，5 分钟内有效。');
  const code = await until(() => center.codes(PHONE)[0], 'the code the center sent');
  assert.ok(await page.isDisabled('#sms-send'));
  await advance(page, 59000);
  await sleep(100);
  assert.ok(await page.isDisabled('#sms-send'), 'still waiting after 59 s');
  await advance(page, 1000);
  await until(() => page.isEnabled('#sms-send'), 'the button free after 60 s');

  // A wrong code: the center's refusal, as the client words it; the code stays for correcting.
  const wrong = code === '0000' ? '1111' : '0000';
  await page.fill('#login-code', wrong);
  await page.click('#login');
  await waitText(page, '#notice', '手机号验证失败，请重新获取验证码');
  assert.equal(await page.inputValue('#login-code'), wrong);

  // Signed in: the code field cleared, then online with the device the center registered.
  await page.click('#sms-send');
  const second = await until(() => center.codes(PHONE)[1], 'the second code');
  await page.fill('#login-code', second);
  await page.click('#login');
  await waitText(page, '#account-status', '登录成功，请在手机端的「连接电脑」选择此设备。');
  assert.equal(await page.inputValue('#login-code'), '');
  await pollUntil(page, '#account-badge', '在线', 'the online badge');
  assert.equal(await textOf(page, '#account-phone'), PHONE);
  assert.equal(await textOf(page, '#account-message'), '已连接，同账号手机可控制此电脑');
  const [device] = center.events('register');
  assert.ok(device.name !== '', 'the device is named after the computer');

  // A chat on its way: stopping on the card asks the center to cancel that execution. (This
  // system has no desktop control, so the state is shown with it enabled.)
  await editState(context, (state) => ({
    ...state,
    desktop: { available: true, enabled: true, install_allowed: true, full_control: true, installer_available: true, install: null },
  }));
  await center.give({
    step: { conversation_id: 'conv-1', execution_id: 'exec-1', receipt: 'r-1', index: 0, step: { action: 'files', command: '生成报告' } },
  });
  await until(() => center.events('poll').some((e) => e.step?.receipt === 'r-1'), 'the step offered in a poll');
  await until(async () => {
    await advance(page);
    return isShown(page, '#desktop-stop');
  }, 'the stop button');
  await page.click('#desktop-stop');
  await until(() => center.events('ai').some((e) => e.path === '/api/ai/desktop/chat/action'), 'the cancel at the center');
  const cancel = center.events('call').filter((e) => e.name === 'ai');
  assert.equal(cancel.length, 1, 'one AI call: the cancel');
  await pollUntil(page, '#account-progress', '电脑控制已暂停；已经完成的操作不会撤销', 'the stopped progress');
  // A state request under way when the route goes may still be in its handler: let it end quietly.
  await context.unrouteAll({ behavior: 'ignoreErrors' });

  // Resume posts the desktop permissions; this system has no desktop control, and the page shows
  // the control's refusal.
  await until(async () => {
    await advance(page);
    return isShown(page, '#desktop-resume');
  }, 'the resume button');
  await page.click('#desktop-resume');
  await waitText(page, '#notice', '桌面控制仅支持 Windows 10/11');
  assert.equal(record.requests.filter((r) => r.path === '/api/local/desktop/permissions').length, 1);

  // Signing out: one revoke at the center, then not one call of that device.
  await page.click('#logout');
  await pollUntil(page, '#account-badge', '未登录', 'signed out');
  assert.ok(await isShown(page, '#account-signed-out'));
  await sleep(4500);
  const calls = center.events('call').filter((e) => e.device_id === device.device_id);
  const revokes = calls.flatMap((e, i) => (e.name === 'revoke' ? [i] : []));
  assert.equal(revokes.length, 1, 'one revoke');
  assert.deepEqual(calls.slice(revokes[0] + 1).map((e) => e.name), [], 'calls after the revoke');
  await checkClean(context, record);
  await context.close();
});
