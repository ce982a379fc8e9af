// My works against the real program signed in to the development center: the center's example
// "create_file" steps of every kind (the picture from the center's image path included) end in
// their receipts, each record reads back in Python's json, the page lists the artifacts newest
// first and downloads each under its own name with the recorded bytes, a step delivered again
// finds its artifact, and the center's chunks reassemble the newest file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { DevCenter, Program, checkClean, launchBrowser, newContext, openConsole, until, waitText } from './harness.mjs';

const EXAMPLES = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'dev-center', 'examples');
const PHONE = '13800000000';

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

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// A POST of the console page, as its own script sends one.
async function post(page, route, body) {
  return page.evaluate(async ([r, b]) => {
    const response = await fetch('/api/local/' + r, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(b),
    });
    return { status: response.status, body: await response.json() };
  }, [route, body]);
}

// The receipt the center got for a step, once it came.
async function receiptOf(receipt, what) {
  return until(() => center.events('receipt').find((e) => e.receipt.receipt === receipt)?.receipt, what, 30000);
}

test('create_file steps of every kind, the my-works page and the center downloads', async () => {
  const desk = await openConsole(browser, program, { clock: false });
  assert.equal((await post(desk.page, 'cloud/sms/send', { phone: PHONE })).status, 200);
  const code = await until(() => center.codes(PHONE)[0], 'the code the center sent');
  const login = await post(desk.page, 'cloud/login', { phone: PHONE, code, allow: true });
  assert.equal(login.status, 200, JSON.stringify(login.body));
  await desk.context.close();

  // The examples 18 to 27, given in order: each step waits for the one before it.
  const examples = readdirSync(EXAMPLES).filter((name) => /^(1[89]|2[0-7])-chat-create-.*\.json$/.test(name)).sort();
  assert.equal(examples.length, 10);
  const steps = [];
  for (const name of examples) {
    const work = await center.give(JSON.parse(readFileSync(path.join(EXAMPLES, name), 'utf8')));
    steps.push(work.step);
  }
  const records = [];
  for (const step of steps) {
    const artifact = step.step.artifact;
    const receipt = await receiptOf(step.receipt, `the receipt of ${artifact.filename}`);
    assert.equal(receipt.state, 'done', `${artifact.filename}: ${receipt.message}`);
    const folder = path.join(program.workspace, 'AI-作品-' + step.receipt);
    const where = path.join(folder, artifact.filename);
    const bytes = readFileSync(where);
    assert.equal(receipt.message,
      `已生成 ${artifact.filename}（${bytes.length} 字节）。保存位置：${where}。可点击“我的作品”查看和下载。`);
    // The record as Python's json reads it: every member, in order.
    const read = JSON.parse(execFileSync('python3', ['-c',
      'import json, sys; r = json.load(open(sys.argv[1], encoding="utf-8")); print(json.dumps([list(r), r]))',
      path.join(folder, '作品信息.json')], { encoding: 'utf8' }));
    assert.deepEqual(read[0], ['id', 'filename', 'kind', 'path', 'size', 'created', 'owner', 'sha256', 'spec_hash']);
    const record = read[1];
    assert.equal(record.id, step.receipt);
    assert.equal(record.filename, artifact.filename);
    assert.equal(record.kind, artifact.kind);
    assert.equal(record.path, 'AI-作品-' + step.receipt + '/' + artifact.filename);
    assert.equal(record.size, bytes.length);
    assert.equal(record.sha256, sha256(bytes));
    records.push(record);
  }
  // The picture is the center's own PNG, stored as it came.
  const picture = records.find((r) => r.kind === 'image');
  const png = readFileSync(path.join(program.workspace, picture.path));
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

  // The first step delivered again: its artifact is found, nothing is made twice.
  const first = steps[0];
  await center.give({ step: { ...first, execution_id: 'again', index: 1 } });
  const again = await until(() => center.events('receipt').filter((e) => e.receipt.receipt === first.receipt)[1]?.receipt,
    'the receipt of the step delivered again', 30000);
  assert.equal(again.state, 'done');
  assert.equal(again.message, '作品已保存：' + path.join(program.workspace, records[0].path));
  const folders = readdirSync(program.workspace).filter((name) => name.startsWith('AI-作品-'));
  assert.equal(folders.length, 10);

  // My works: newest first, each downloaded under its name with the recorded bytes.
  const { context, record } = await newContext(browser, { clock: false });
  const page = await context.newPage();
  await page.goto(program.consoleURL + '&view=artifacts');
  assert.equal(page.url(), program.consoleOrigin + '/artifacts');
  await waitText(page, '#status', '共 10 个作品');
  const names = await page.$$eval('#list .artifact-name', (items) => items.map((n) => n.textContent));
  const newestFirst = [...records].sort((a, b) => b.created - a.created).map((r) => r.filename);
  assert.deepEqual(names, newestFirst);
  assert.deepEqual(names, records.map((r) => r.filename).reverse(), 'made one after the other');
  const links = await page.$$('#list .artifact a');
  for (let i = 0; i < links.length; i++) {
    const wanted = records.find((r) => r.filename === names[i]);
    const [download] = await Promise.all([page.waitForEvent('download'), links[i].click()]);
    assert.equal(download.suggestedFilename(), wanted.filename);
    const bytes = readFileSync(await download.path());
    assert.equal(sha256(bytes), wanted.sha256, wanted.filename);
  }
  await checkClean(context, record);
  await context.close();

  // The center's list and the newest artifact in chunks, saved whole by the center.
  await center.give(JSON.parse(readFileSync(path.join(EXAMPLES, '28-artifacts.json'), 'utf8')));
  await until(() => center.events('result').some((e) => Array.isArray(e.body?.result?.artifacts)), 'the center list');
  const listed = center.events('result').find((e) => Array.isArray(e.body?.result?.artifacts)).body.result.artifacts;
  assert.deepEqual(listed.map((r) => r.filename), newestFirst);
  await center.give(JSON.parse(readFileSync(path.join(EXAMPLES, '29-fetch-last-artifact.json'), 'utf8')));
  const newest = records.find((r) => r.filename === newestFirst[0]);
  const saved = path.join(center.dir, 'results', `${newest.id}-${newest.filename}`);
  await until(() => existsSync(saved), 'the fetched artifact', 30000);
  assert.equal(sha256(readFileSync(saved)), newest.sha256);
});
