// My works ("/artifacts" on the console server): the files the assistant made, read at load and
// on "刷新作品" only. Names and times from the list are set as textContent or attributes.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const text = (value) => (typeof value === 'string' ? value : '');
  const record = (value) => (value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {});

  // GET of the list; a reply that is not 2xx or not JSON fails with its "error" text or
  // "无法读取作品".
  async function readList() {
    let response;
    try {
      response = await fetch('/api/local/artifacts', { cache: 'no-store', credentials: 'same-origin' });
    } catch (e) {
      throw new Error('无法读取作品');
    }
    let body;
    try {
      body = await response.json();
    } catch (e) {
      body = undefined;
    }
    if (!response.ok || body === undefined) {
      const message = text(record(body).error);
      throw new Error(message !== '' ? message : '无法读取作品');
    }
    return record(body);
  }

  function showStatus(message, error) {
    const status = $('status');
    status.textContent = message;
    status.className = 'list-status' + (error ? ' error' : '');
  }

  function createdText(value) {
    const date = new Date(Number.isFinite(value) ? value : NaN);
    return Number.isNaN(date.getTime()) ? '' : date.toLocaleString('zh-CN', { hour12: false });
  }

  function artifactCard(artifact) {
    const card = document.createElement('section');
    card.className = 'card artifact';
    const info = document.createElement('div');
    info.className = 'artifact-info';
    const name = document.createElement('div');
    name.className = 'artifact-name';
    name.textContent = text(artifact.filename);
    const meta = document.createElement('div');
    meta.className = 'artifact-meta';
    const size = Number.isFinite(artifact.size) ? Math.ceil(artifact.size / 1024) : 0;
    meta.textContent = createdText(artifact.created) + ' · ' + size + ' KB';
    info.append(name, meta);

    const link = document.createElement('a');
    link.className = 'button secondary';
    link.href = '/api/local/artifact?id=' + encodeURIComponent(text(artifact.id));
    link.download = text(artifact.filename);
    link.textContent = '下载 ' + text(artifact.filename);
    card.append(info, link);
    return card;
  }

  async function load() {
    const button = $('reload');
    button.disabled = true;
    try {
      const reply = await readList();
      const artifacts = Array.isArray(reply.artifacts) ? reply.artifacts : [];
      $('list').replaceChildren(...artifacts.map((a) => artifactCard(record(a))));
      showStatus(
        artifacts.length > 0 ? '共 ' + artifacts.length + ' 个作品' : '还没有作品。在电脑聊天中发送制作任务，完成后点击刷新。',
        false,
      );
    } catch (e) {
      showStatus(e.message, true);
    } finally {
      button.disabled = false;
    }
  }

  $('reload').addEventListener('click', load);
  load();
})();
