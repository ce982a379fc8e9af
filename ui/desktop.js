// The local console ("/" on the console server). Everything shown comes from "/api/local/state",
// read at load, every 2 s and after each action. Text from the state (names, paths, messages) is
// only ever set as textContent or as attributes, never parsed as markup.
'use strict';

(() => {
  const POLL_MS = 2000;
  const SMS_WAIT_MS = 60000;
  const STATE_LABELS = {
    planned: '待确认',
    running: '执行中',
    done: '已完成',
    failed: '失败',
    cancelled: '已停止',
  };

  const $ = (id) => document.getElementById(id);
  const text = (value) => (typeof value === 'string' ? value : '');
  const record = (value) => (value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {});

  // After "退出程序": no request leaves the page any more, and none that is under way is used.
  let ended = false;
  const inFlight = new Set();
  let pollTimer = 0;
  let smsTimer = 0;

  let refreshing = false;
  let refreshAgain = false;
  let noticeFromRefresh = false;
  let workspaceFilled = false;
  let executionFilled = false;
  let drawnTasks = null;
  let drawnUrls = null;
  let desktopState = {};

  class RequestError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  // GET without data, otherwise POST of the JSON-encoded data. A reply that is not 2xx, or not
  // JSON, fails with its "error" text or "请求失败".
  async function request(path, data) {
    if (ended) throw new RequestError('', 0);
    const controller = new AbortController();
    const init = { method: 'GET', cache: 'no-store', credentials: 'same-origin', signal: controller.signal };
    if (data !== undefined) {
      init.method = 'POST';
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(data);
    }
    inFlight.add(controller);
    try {
      let response;
      try {
        response = await fetch('/api/local/' + path, init);
      } catch (e) {
        throw new RequestError('请求失败', 0);
      }
      let body;
      try {
        body = await response.json();
      } catch (e) {
        body = undefined;
      }
      if (ended) throw new RequestError('', 0);
      if (!response.ok || body === undefined) {
        const message = text(record(body).error);
        throw new RequestError(message !== '' ? message : '请求失败', response.status);
      }
      return body;
    } finally {
      inFlight.delete(controller);
    }
  }

  // ---- Notice line and status lines ----

  function showNotice(message, fromRefresh = false) {
    if (ended || message === '') return;
    const notice = $('notice');
    notice.textContent = message;
    notice.hidden = false;
    noticeFromRefresh = fromRefresh;
  }

  function clearNotice() {
    const notice = $('notice');
    notice.textContent = '';
    notice.hidden = true;
    noticeFromRefresh = false;
  }

  function showStatus(id, message) {
    const line = $(id);
    line.textContent = message;
    line.hidden = message === '';
  }

  // Runs one user action: clears the notice, posts, then refreshes; a failure goes to the notice.
  // Resolves to the reply, or undefined after a failure.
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
      if (button && !ended) button.disabled = false;
    }
  }

  // ---- Refresh ----

  async function refresh() {
    if (ended) return;
    if (refreshing) {
      refreshAgain = true;
      return;
    }
    refreshing = true;
    try {
      do {
        refreshAgain = false;
        try {
          const state = await request('state');
          render(record(state));
          if (noticeFromRefresh) clearNotice();
        } catch (e) {
          showNotice(e.message, true);
        }
      } while (refreshAgain && !ended);
    } finally {
      refreshing = false;
    }
  }

  function render(state) {
    $('version').textContent = text(state.version) !== '' ? 'v' + text(state.version) : '';
    renderAccount(record(state.cloud), record(state.desktop));
    renderPairing(state);
    renderWorkspace(state);
    renderExecution(state.execution);
    renderTasks(state);
  }

  function localTime(value) {
    const date = new Date(text(value));
    return Number.isNaN(date.getTime()) ? '' : date.toLocaleTimeString('zh-CN', { hour12: false });
  }

  // ---- Card "手机号连接" ----

  function renderAccount(cloud, desktop) {
    const enabled = cloud.enabled === true;
    const online = cloud.online === true;
    const badge = $('account-badge');
    badge.textContent = online ? '在线' : enabled ? '连接中' : '未登录';
    badge.className = 'badge' + (online ? ' on' : enabled ? ' pending' : '');
    showStatusText($('account-message'), text(cloud.message));

    $('account-signed-out').hidden = enabled;
    $('account-signed-in').hidden = !enabled;
    $('account-phone').textContent = text(cloud.phone);

    const progress = record(cloud.progress);
    const round = Number.isInteger(progress.round) && progress.round > 0 ? '第 ' + progress.round + ' 轮 · ' : '';
    const message = text(progress.message);
    $('account-progress').textContent = round + (message !== '' ? message : '电脑控制默认开启，可随时停止。');

    desktopState = desktop;
    const full = desktop.full_control === true;
    const toggle = $('full-control');
    toggle.textContent = full ? '关闭完全控制' : '开启完全控制';
    toggle.setAttribute('aria-pressed', full ? 'true' : 'false');
    toggle.disabled = !enabled;
    $('desktop-stop').hidden = desktop.enabled !== true;
    $('desktop-resume').hidden = desktop.enabled === true;
  }

  function showStatusText(element, message) {
    element.textContent = message;
    element.hidden = message === '';
  }

  const PHONE_PATTERN = /^1[3-9][0-9]{9}$/;
  const SMS_CODE_PATTERN = /^[0-9]{4}$/;

  function phoneNumber() {
    const phone = $('login-phone').value.trim();
    if (!PHONE_PATTERN.test(phone)) {
      showNotice('请输入 11 位手机号');
      return undefined;
    }
    return phone;
  }

  $('sms-send').addEventListener('click', async () => {
    clearNotice();
    const phone = phoneNumber();
    if (phone === undefined) return;
    const button = $('sms-send');
    button.disabled = true;
    try {
      await request('cloud/sms/send', { phone });
    } catch (e) {
      // Failed: the user may ask again at once.
      if (!ended) button.disabled = false;
      showNotice(e.message);
      return;
    }
    showStatus('account-status', '验证码已发送，5 分钟内有效。');
    smsTimer = setTimeout(() => {
      smsTimer = 0;
      button.disabled = false;
    }, SMS_WAIT_MS);
    refresh();
  });

  $('account-signed-out').addEventListener('submit', async (event) => {
    event.preventDefault();
    clearNotice();
    const phone = phoneNumber();
    if (phone === undefined) return;
    const code = $('login-code').value.trim();
    if (!SMS_CODE_PATTERN.test(code)) {
      showNotice('请输入 4 位短信验证码');
      return;
    }
    const reply = await act($('login'), 'cloud/login', { phone, code, allow: true });
    if (reply === undefined) return;
    $('login-code').value = '';
    showStatus('account-status', '登录成功，请在手机端的「连接电脑」选择此设备。');
  });

  $('full-control').addEventListener('click', () => {
    const button = $('full-control');
    if (desktopState.full_control === true) {
      act(button, 'cloud/stop', {});
    } else {
      act(button, 'desktop/permissions', { enabled: true, install: true, full_control: true });
    }
  });
  $('desktop-stop').addEventListener('click', () => act($('desktop-stop'), 'cloud/stop', {}));
  $('desktop-resume').addEventListener('click', () =>
    act($('desktop-resume'), 'desktop/permissions', { enabled: true, install: true, full_control: true }));
  $('logout').addEventListener('click', async () => {
    if (await act($('logout'), 'cloud/logout', {})) showStatus('account-status', '');
  });

  // ---- Card "局域网配对（备用）" ----

  function renderPairing(state) {
    const phone = state.phone !== null && typeof state.phone === 'object' ? state.phone : null;
    const pending = state.pending !== null && typeof state.pending === 'object' ? state.pending : null;
    const badge = $('pair-badge');
    badge.textContent = phone ? '已连接' : '等待连接';
    badge.className = 'badge' + (phone ? ' on' : '');

    $('pair-unpaired').hidden = phone !== null;
    $('pair-paired').hidden = phone === null;
    $('pair-pending').hidden = phone !== null || pending === null;

    const urls = Array.isArray(state.urls) ? state.urls.filter((u) => typeof u === 'string' && u !== '') : [];
    const urlsJSON = JSON.stringify(urls);
    if (urlsJSON !== drawnUrls) {
      drawnUrls = urlsJSON;
      const list = $('pair-urls');
      list.replaceChildren(...urls.map(urlItem));
      list.hidden = urls.length === 0;
      $('pair-no-urls').hidden = urls.length !== 0;
    }

    const code = text(state.code);
    const codeView = $('pair-code');
    codeView.textContent = code !== '' ? code : '已失效';
    codeView.className = 'pair-code' + (code !== '' ? '' : ' expired');
    const expiry = code !== '' ? localTime(state.code_expires) : '';
    $('pair-expiry').textContent = expiry !== '' ? '有效至 ' + expiry : '点击刷新获取新的配对码';
    $('pair-fingerprint').textContent = text(state.fingerprint);

    if (pending) {
      $('pending-name').textContent = text(pending.name);
      $('pending-peer').textContent = text(pending.peer);
    }
    if (phone) {
      $('phone-name').textContent = text(phone.name);
      $('phone-peer').textContent = text(phone.peer);
    }
  }

  // A phone page address as a link of its own tab; anything but an https address stays text.
  function urlItem(url) {
    const item = document.createElement('li');
    let parsed = null;
    try {
      parsed = new URL(url);
    } catch (e) {
      parsed = null;
    }
    if (parsed && parsed.protocol === 'https:') {
      const link = document.createElement('a');
      link.href = parsed.href;
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
      link.textContent = url;
      item.append(link);
    } else {
      item.textContent = url;
    }
    return item;
  }

  $('code-refresh').addEventListener('click', () => act($('code-refresh'), 'code', {}));
  $('approve').addEventListener('click', () => act($('approve'), 'approve', { allow: true }));
  $('deny').addEventListener('click', () => act($('deny'), 'approve', { allow: false }));
  $('revoke').addEventListener('click', () => act($('revoke'), 'revoke', {}));

  // ---- Card "工作目录" ----

  let taskActive = false;

  function renderWorkspace(state) {
    if (!workspaceFilled && typeof state.workspace === 'string') {
      $('workspace-path').value = state.workspace;
      workspaceFilled = true;
    }
    taskActive = state.active === true;
    $('workspace-change').disabled = taskActive;
  }

  $('open-folder').addEventListener('click', () => act($('open-folder'), 'open-folder', {}));
  $('workspace-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    if (taskActive) return;
    const reply = await act($('workspace-change'), 'workspace', { path: $('workspace-path').value });
    $('workspace-change').disabled = taskActive;
    if (reply === undefined) return;
    // The field shows the cleaned path of the new folder from the next state.
    workspaceFilled = false;
    refresh();
  });

  // ---- Card "自动执行" ----

  function renderExecution(execution) {
    if (execution === null || typeof execution !== 'object') {
      // No message router in this program: its routes answer with this text.
      $('execution-state').textContent = '执行路由尚未初始化';
      $('execution-resume').hidden = true;
      $('exec-secret-hint').textContent = '';
      return;
    }
    const blocked = text(execution.blocked);
    $('execution-state').textContent =
      blocked !== '' ? '消息执行已暂停：' + blocked : '已启用自动执行；官方接口 → 所选网页或桌面';
    $('execution-resume').hidden = blocked === '';
    $('exec-secret-hint').textContent =
      execution.secret_configured === true ? '已保存 Secret；留空则保持不变。' : '尚未保存 Secret。';
    if (!executionFilled && execution.config !== null && typeof execution.config === 'object') {
      fillExecution(execution.config);
      executionFilled = true;
    }
  }

  function fillExecution(config) {
    $('exec-fallback').value = config.fallback === 'browser' ? 'browser' : 'desktop';
    $('exec-interval').value = String(Number.isInteger(config.interval_seconds) ? config.interval_seconds : 10);
    $('exec-browser-path').value = text(config.browser_path);
    $('exec-corp-id').value = text(config.corp_id);
    $('exec-agent-id').value = Number.isInteger(config.agent_id) && config.agent_id !== 0 ? String(config.agent_id) : '';
    $('exec-secret').value = '';
    const recipients = Array.isArray(config.recipients) ? config.recipients : [];
    $('exec-recipients').value = recipients
      .map((r) => {
        const fields = [text(r.name), text(r.provider), text(r.id)];
        if (text(r.service) !== '') fields.push(text(r.service));
        return fields.join('|');
      })
      .join('\n');
  }

  // The form as an execution configuration, or a message that says what is wrong.
  function executionConfig() {
    const interval = Number($('exec-interval').value.trim());
    if (!Number.isInteger(interval)) return { error: '发送间隔应为 3 至 300 秒' };
    const agentText = $('exec-agent-id').value.trim();
    const agentId = agentText === '' ? 0 : Number(agentText);
    if (!Number.isSafeInteger(agentId) || agentId < 0) return { error: '应用 ID 应为数字' };
    const recipients = [];
    for (const line of $('exec-recipients').value.split(/\r?\n/)) {
      if (line.trim() === '') continue;
      const fields = line.split('|').map((f) => f.trim());
      if (fields.length < 3 || fields.length > 4) return { error: '每行映射需要 3 或 4 个字段' };
      recipients.push({ name: fields[0], provider: fields[1], id: fields[2], service: fields[3] || '' });
    }
    return {
      config: {
        fallback: $('exec-fallback').value,
        interval_seconds: interval,
        browser_path: $('exec-browser-path').value.trim(),
        corp_id: $('exec-corp-id').value.trim(),
        agent_id: agentId,
        secret: $('exec-secret').value,
        recipients,
      },
    };
  }

  $('execution-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    clearNotice();
    showStatus('execution-status', '');
    const made = executionConfig();
    if (made.error) {
      showNotice(made.error);
      return;
    }
    const reply = await act($('exec-save'), 'execution/config', made.config);
    if (reply === undefined) return;
    $('exec-secret').value = '';
    const state = record(reply);
    if (state.config !== null && typeof state.config === 'object') {
      fillExecution(state.config);
      executionFilled = true;
    }
    renderExecution(state);
    showStatus('execution-status', '执行设置已保存');
  });

  $('exec-browser').addEventListener('click', async () => {
    showStatus('execution-status', '');
    const reply = await act($('exec-browser'), 'execution/browser', {});
    if (reply !== undefined) showStatus('execution-status', text(record(reply).message));
  });

  $('execution-resume').addEventListener('click', async () => {
    showStatus('execution-status', '');
    const reply = await act($('execution-resume'), 'execution/resume', {});
    if (reply === undefined) return;
    renderExecution(record(reply));
    showStatus('execution-status', '已恢复后续任务，原发送尝试不会重放。');
  });

  // ---- Card "任务记录" ----

  function renderTasks(state) {
    $('task-stop').hidden = state.active !== true;
    const tasks = Array.isArray(state.tasks) ? state.tasks : [];
    const json = JSON.stringify(tasks);
    if (json === drawnTasks) return;
    drawnTasks = json;
    $('tasks').replaceChildren(...tasks.map((t) => taskItem(record(t))));
    $('tasks-empty').hidden = tasks.length !== 0;
  }

  function taskItem(task) {
    const item = document.createElement('li');
    item.className = 'task';
    const head = document.createElement('div');
    head.className = 'task-head';
    const command = document.createElement('span');
    command.className = 'task-command';
    command.textContent = text(task.command);
    const badge = document.createElement('span');
    const state = text(task.state);
    const known = Object.prototype.hasOwnProperty.call(STATE_LABELS, state);
    badge.className = 'badge' + (known ? ' state-' + state : '');
    badge.textContent = known ? STATE_LABELS[state] : state;
    head.append(command, badge);
    item.append(head);

    const message = document.createElement('p');
    message.className = 'task-message';
    message.textContent = text(task.message);
    item.append(message);

    if (state === 'running') {
      const bar = document.createElement('progress');
      bar.max = 100;
      bar.value = Number.isFinite(task.progress) ? task.progress : 0;
      item.append(bar);
    }
    if (state === 'done' && text(task.result) !== '') {
      const result = document.createElement('p');
      result.className = 'task-result';
      result.textContent = '结果已保存到工作目录：' + text(task.result);
      item.append(result);
    }
    return item;
  }

  $('task-stop').addEventListener('click', () => act($('task-stop'), 'stop', {}));

  // ---- "退出程序" ----

  $('quit').addEventListener('click', async () => {
    clearNotice();
    const button = $('quit');
    button.disabled = true;
    try {
      await request('quit', {});
    } catch (e) {
      button.disabled = false;
      showNotice(e.message);
      return;
    }
    ended = true;
    clearInterval(pollTimer);
    clearTimeout(smsTimer);
    for (const controller of inFlight) controller.abort();
    inFlight.clear();
    const message = document.createElement('p');
    message.textContent = '电脑端已退出，现在可以关闭此窗口。';
    document.body.replaceChildren(message);
    document.body.className = 'ended-page';
  });

  refresh();
  pollTimer = setInterval(refresh, POLL_MS);
})();
