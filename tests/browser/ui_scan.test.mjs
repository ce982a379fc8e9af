// A look at the sources of the web pages in ui/: no script or style inside the markup (the
// security policy allows neither), nothing that parses text as markup, nothing stored in the
// browser. The browser tests show the same at run time for the paths they walk; this covers the
// paths they do not.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const UI = process.env.ZELT_UI_DIR || path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');
const FILES = ['artifacts.html', 'artifacts.js', 'desktop.html', 'desktop.js', 'phone.html', 'phone.js', 'style.css'];

const read = (name) => readFileSync(path.join(UI, name), 'utf8');
const scripts = FILES.filter((f) => f.endsWith('.js'));
const pages = FILES.filter((f) => f.endsWith('.html'));

// Comments may name what they avoid; the code may not.
function withoutComments(source) {
  return source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"\\])\/\/.*$/gm, '$1');
}

// What a script must not contain, each with why.
const SCRIPT_RULES = [
  [/\binnerHTML\b/, 'innerHTML parses text as markup'],
  [/\bouterHTML\b/, 'outerHTML parses text as markup'],
  [/\binsertAdjacentHTML\b/, 'insertAdjacentHTML parses text as markup'],
  [/\bdocument\s*\.\s*write(ln)?\b/, 'document.write parses text as markup'],
  [/\bcreateContextualFragment\b|\bparseFromString\b|\bsetHTMLUnsafe\b/, 'parses text as markup'],
  [/\beval\s*\(|\bnew\s+Function\b/, 'runs text as code'],
  [/\bset(Timeout|Interval)\s*\(\s*['"`]/, 'runs text as code'],
  [/\blocalStorage\b|\bsessionStorage\b|\bindexedDB\b|\bdocument\s*\.\s*cookie\b|\bcaches\s*\./, 'stores in the browser'],
  [/setAttribute\s*\(\s*['"](style|on\w+)['"]/i, 'an inline style or handler'],
  [/\.on(click|load|error|submit|input|change)\s*=/, 'a handler property instead of addEventListener'],
];

function scriptFaults(source) {
  const code = withoutComments(source);
  return SCRIPT_RULES.filter(([pattern]) => pattern.test(code)).map(([, why]) => why);
}

// What the markup must not contain.
function pageFaults(html) {
  const faults = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (!/\bsrc\s*=/.test(match[1])) faults.push('a script without src');
    if (match[2].trim() !== '') faults.push('a script with inline code');
  }
  if (/<style\b/i.test(html)) faults.push('a style element');
  if (/\sstyle\s*=/i.test(html)) faults.push('a style attribute');
  if (/\son[a-z]+\s*=/i.test(html)) faults.push('an inline event handler');
  if (/javascript:/i.test(html)) faults.push('a javascript: address');
  if (/<(iframe|object|embed|base)\b/i.test(html)) faults.push('a frame, plug-in or base element');
  if (/\b(src|href)\s*=\s*["']?(https?:)?\/\//i.test(html)) faults.push('a resource of another origin');
  for (const match of html.matchAll(/<a\b[^>]*target\s*=\s*["']?_blank[^>]*>/gi)) {
    if (!/rel\s*=\s*["']noopener noreferrer["']/.test(match[0])) faults.push('a new-tab link without rel');
  }
  if (!/^<!doctype html>\s*<html lang="zh-CN">/i.test(html)) faults.push('not a zh-CN document');
  return faults;
}

test('ui/ holds exactly the embedded pages', () => {
  assert.deepEqual(readdirSync(UI).sort(), FILES);
});

test('the rules catch what they are for', () => {
  const bad = [
    'list.innerHTML = name;',
    'x.outerHTML=y',
    "el.insertAdjacentHTML('beforeend', t)",
    'document.write(t)',
    'document .writeln(t)',
    'eval(t)',
    "setTimeout('refresh()', 10)",
    "localStorage.setItem('k', v)",
    'document.cookie = "a=b"',
    "el.setAttribute('style', 'color:red')",
    "el.setAttribute('onclick', 'x()')",
    'button.onclick = go;',
    'new DOMParser().parseFromString(t, "text/html")',
  ];
  for (const source of bad) assert.notDeepEqual(scriptFaults(source), [], source);
  assert.deepEqual(scriptFaults('// innerHTML is never used here\nnode.textContent = name;'), []);
  assert.deepEqual(scriptFaults("link.href = 'https://x/'; // innerHTML"), []);

  const badPages = [
    '<!doctype html><html lang="zh-CN"><script>alert(1)</script>',
    '<!doctype html><html lang="zh-CN"><script src="/a.js">x()</script>',
    '<!doctype html><html lang="zh-CN"><p style="color:red">',
    '<!doctype html><html lang="zh-CN"><style>p{}</style>',
    '<!doctype html><html lang="zh-CN"><button onclick="x()">',
    '<!doctype html><html lang="zh-CN"><a href="javascript:x()">',
    '<!doctype html><html lang="zh-CN"><a href="/" target="_blank">',
    '<!doctype html><html lang="zh-CN"><script src="https://cdn.example/x.js"></script>',
    '<!doctype html><html lang="en">',
  ];
  for (const html of badPages) assert.notDeepEqual(pageFaults(html), [], html);
});

test('scripts never parse text as markup, run text as code or store anything', () => {
  for (const name of scripts) assert.deepEqual(scriptFaults(read(name)), [], name);
});

test('pages load their script and style from files of their own origin only', () => {
  for (const name of pages) {
    const html = read(name);
    assert.deepEqual(pageFaults(html), [], name);
    const script = name.replace('.html', '.js');
    assert.match(html, new RegExp(`<script src="/${script}" defer></script>`), name);
    assert.match(html, /<link rel="stylesheet" href="\/style.css">/, name);
  }
});

test('links of a new tab carry rel "noopener noreferrer" where the scripts make them', () => {
  for (const name of scripts) {
    const code = withoutComments(read(name));
    const newTabs = code.match(/\.target\s*=\s*'_blank'/g) ?? [];
    const rels = code.match(/\.rel\s*=\s*'noopener noreferrer'/g) ?? [];
    assert.equal(rels.length, newTabs.length, name);
  }
});

test('one light theme with system fonts, "Microsoft YaHei UI" first', () => {
  const css = read('style.css');
  const families = [...css.matchAll(/font-family:\s*([^;]+);/g)].map((m) => m[1].trim());
  assert.ok(families.length > 0);
  assert.match(families[0], /^"Microsoft YaHei UI",/);
  assert.match(css, /color-scheme:\s*light;/);
  assert.doesNotMatch(css, /prefers-color-scheme|@import|url\(/);
});
