// The phone page ("/phone" on the phone server): pairing with the console's code, then the file
// tasks of the workspace. Read at load and every 2 s; everything from the computer is set as
// textContent or as attributes, never parsed as markup.
'use strict';

(() => {
  const POLL_MS = 2000;
  const STATE_LABELS = {
    planned: '等待确认',
    running: '执行中',
    done: '已完成',
    failed: '失败',
    cancelled: '已停止',
  };
  const KIND_NOTES = {
    classify: '将在新的结果文件夹创建分类副本，原文件保留。',
    report: '将在工作目录生成 CSV 文件清单。',
  };

  const $ = (id) => document.getElementById(id);
  const text = (value) => (typeof value === 'string' ? value : '');
  const record = (value) => (value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {});

  let waiting = false; // a pairing request waits for the console's answer
  let paired = false; // the task view was shown since the last pairing view
  let refreshing = false;
  let refreshAgain = false;
  let noticeFromRefresh = false;
  let drawnTasks = null;

  class RequestError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  // GET without data, otherwise POST of the JSON-encoded data. A reply that is not 2xx, or not
  // JSON, fails with its "error" text or "请求失败", and keeps the HTTP status.
  async function request(path, data) {
    const init = { method: 'GET', cache: 'no-store', credentials: 'same-origin' };
    if (data !== undefined) {
      init.method = 'POST';
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(data);
    }
    let response;
    try {
      response = await fetch('/api/' + path, init);
    } catch (e) {
      throw new RequestError('请求失败', 0);
    }
    let body;
    try {
      body = await response.json();
    } catch (e) {
      body = undefined;
    }
    if (!response.ok || body === undefined) {
      const message = text(record(body).error);
      throw new RequestError(message !== '' ? message : '请求失败', response.status);
    }
    return body;
  }

  function showNotice(message, fromRefresh = false) {
    const notice = $('notice');
    notice.textContent = message;
    notice.hidden = message === '';
    noticeFromRefresh = fromRefresh;
  }

  function clearNotice() {
    showNotice('');
  }

  // ---- Views ----

  function showPairing() {
    $('pair-view').hidden = false;
    $('task-view').hidden = true;
    $('badge').textContent = '连接电脑';
    $('badge').className = 'badge';
    drawnTasks = null;
  }

  function showTasks(status) {
    $('pair-view').hidden = true;
    $('task-view').hidden = false;
    $('badge').textContent = '电脑已连接';
    $('badge').className = 'badge on';
    $('workspace').textContent = text(status.workspace);
    drawTasks(Array.isArray(status.tasks) ? status.tasks : []);
  }

  function endWaiting() {
    waiting = false;
    $('pair-submit').disabled = false;
    $('pair-status').hidden = true;
  }

  // ---- Refresh ----

  async function refresh() {
    if (refreshing) {
      refreshAgain = true;
      return;
    }
    refreshing = true;
    try {
      do {
        refreshAgain = false;
        await refreshOnce();
      } while (refreshAgain);
    } finally {
      refreshing = false;
    }
  }

  async function refreshOnce() {
    const wasWaiting = waiting;
    if (waiting) {
      let pairing;
      try {
        pairing = await request('pair/status');
      } catch (e) {
        if (e.status === 401) {
          // The pairing expired or was dropped on the computer.
          endWaiting();
          showNotice(e.message);
        } else {
          showNotice(e.message, true);
        }
        return;
      }
      const state = text(record(pairing).state);
      if (state === 'waiting') return;
      endWaiting();
      if (state !== 'approved') {
        showNotice('电脑拒绝了连接，请刷新电脑端配对码后重试');
        return;
      }
    }

    let status;
    try {
      status = await request('status');
    } catch (e) {
      if (e.status === 401) {
        // Back to pairing. A phone that never paired is simply not paired yet; one that was
        // (or was waiting) learns why.
        const tell = paired || wasWaiting;
        paired = false;
        showPairing();
        if (tell) showNotice(e.message);
      } else {
        showNotice(e.message, true);
      }
      return;
    }
    paired = true;
    showTasks(record(status));
    if (noticeFromRefresh) clearNotice();
  }

  // ---- Pairing ----

  $('pair-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    if (waiting) return;
    clearNotice();
    const code = $('pair-code').value.trim();
    if (!/^[0-9]{6}$/.test(code)) {
      showNotice('请输入 6 位数字配对码');
      return;
    }
    const button = $('pair-submit');
    button.disabled = true;
    try {
      await request('pair', { code, name: $('pair-name').value });
    } catch (e) {
      button.disabled = false;
      showNotice(e.message);
      return;
    }
    waiting = true;
    $('pair-status').textContent = '请在电脑上点击“允许连接”。';
    $('pair-status').hidden = false;
    refresh();
  });

  // ---- Tasks ----

  async function act(button, path, data) {
    clearNotice();
    if (button) button.disabled = true;
    try {
      const reply = await request(path, data);
      refresh();
      return reply;
    } catch (e) {
      showNotice(e.message);
      return undefined;
    } finally {
      if (button) button.disabled = false;
    }
  }

  for (const button of document.querySelectorAll('.quick > button')) {
    button.addEventListener('click', () => act(button, 'tasks/plan', { command: button.dataset.command }));
  }

  $('command-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const box = $('command');
    const reply = await act($('command-submit'), 'tasks/plan', { command: box.value });
    if (reply !== undefined) box.value = '';
  });

  function drawTasks(tasks) {
    const json = JSON.stringify(tasks);
    if (json === drawnTasks) return;
    drawnTasks = json;
    $('tasks').replaceChildren(...tasks.map((t) => taskItem(record(t))));
    $('tasks-empty').hidden = tasks.length !== 0;
  }

  function taskItem(task) {
    const id = text(task.id);
    const state = text(task.state);
    const item = document.createElement('li');
    item.className = 'task';

    const head = document.createElement('div');
    head.className = 'task-head';
    const command = document.createElement('span');
    command.className = 'task-command';
    command.textContent = text(task.command);
    const badge = document.createElement('span');
    const known = Object.prototype.hasOwnProperty.call(STATE_LABELS, state);
    badge.className = 'badge' + (known ? ' state-' + state : '');
    badge.textContent = known ? STATE_LABELS[state] : state;
    head.append(command, badge);
    item.append(head);

    const message = document.createElement('p');
    message.className = 'task-message';
    message.textContent = text(task.message);
    item.append(message);

    if (state === 'planned') {
      const note = document.createElement('p');
      note.className = 'task-note';
      const kind = text(task.kind);
      note.textContent = Object.prototype.hasOwnProperty.call(KIND_NOTES, kind)
        ? KIND_NOTES[kind]
        : '只读取文件列表，不修改文件。';
      item.append(note);
    }

    const files = Array.isArray(task.files) ? task.files : [];
    if ((state === 'planned' || state === 'done') && files.length > 0) {
      const details = document.createElement('details');
      const summary = document.createElement('summary');
      summary.textContent = files.length + ' 个文件';
      const list = document.createElement('ul');
      list.className = 'files';
      for (const f of files) {
        const file = record(f);
        const entry = document.createElement('li');
        const size = Number.isFinite(file.size) ? file.size : 0;
        entry.textContent = text(file.name) + ' · ' + size + ' B';
        list.append(entry);
      }
      details.append(summary, list);
      item.append(details);
    }

    if (state === 'running') {
      const bar = document.createElement('progress');
      bar.max = 100;
      bar.value = Number.isFinite(task.progress) ? task.progress : 0;
      item.append(bar);
    }

    const actions = document.createElement('div');
    actions.className = 'actions';
    if (state === 'planned') {
      const start = document.createElement('button');
      start.type = 'button';
      start.textContent = '确认执行';
      start.addEventListener('click', () => act(start, 'tasks/start', { id }));
      actions.append(start);
    }
    if (state === 'planned' || state === 'running') {
      const cancel = document.createElement('button');
      cancel.type = 'button';
      cancel.className = 'danger';
      cancel.textContent = state === 'running' ? '停止任务' : '取消';
      cancel.addEventListener('click', () => act(cancel, 'tasks/cancel', { id }));
      actions.append(cancel);
    }
    if (state === 'done' && text(task.result) !== '') {
      const download = document.createElement('a');
      download.className = 'button secondary download';
      download.href = '/api/result?id=' + encodeURIComponent(id);
      download.textContent = '下载文件清单 ↓';
      actions.append(download);
    }
    if (actions.childElementCount > 0) item.append(actions);

    if (state === 'done' && text(task.result) !== '') {
      const where = document.createElement('p');
      where.className = 'task-result';
      where.textContent = '电脑结果位置：' + text(task.result);
      item.append(where);
    }
    return item;
  }

  refresh();
  setInterval(refresh, POLL_MS);
})();
