// Runs web/i18n.js against a tiny stand-in for the page, the way a page loads it: after the
// injected window.__I18N script.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'i18n.js'), 'utf8');

class Element {
  constructor(attributes = {}, text = '') {
    this.nodeType = 1;
    this.attributes = { ...attributes };
    this.textContent = text;
    this.innerHTML = text;
  }
  getAttribute(name) { return name in this.attributes ? this.attributes[name] : null; }
  setAttribute(name, value) { this.attributes[name] = String(value); }
  hasAttribute(name) { return name in this.attributes; }
}

function page(elements, readyState = 'complete') {
  const listeners = {};
  const document = {
    nodeType: 9,
    readyState,
    documentElement: { lang: 'pt-BR' },
    querySelectorAll(selector) {
      const name = selector.slice(1, -1);
      return elements.filter((el) => el.hasAttribute(name));
    },
    addEventListener(type, fn) { listeners[type] = fn; },
  };
  return { document, fire: (type) => listeners[type] && listeners[type]() };
}

function load(injected, elements = [], readyState) {
  const { document, fire } = page(elements, readyState);
  const window = injected === undefined ? {} : { __I18N: injected };
  vm.runInNewContext(source, { window, document });
  return { window, document, fire };
}

const dict = {
  'common.files': '1 file|{n} files',
  'accept.title': '{device} wants to send',
  'app.sending_n': 'Sending {a} of {b}',
  'cert.s3_b': 'Turn on <b>Tessary CA</b>.',
  'bad.value': 7,
};
const injected = { lang: 'es', version: '0.1.10', dict };

test('t chooses the plural form and fills placeholders', () => {
  const { window } = load(injected);
  assert.equal(window.t('common.files', { n: 1 }), '1 file');
  assert.equal(window.t('common.files', { n: 0 }), '0 files');
  assert.equal(window.t('common.files', { n: '1' }), '1 file|1 files'); // a text n is no count
  assert.equal(window.t('accept.title', {}), '{device} wants to send');
  assert.equal(window.t('app.sending_n', { a: 2, b: 5 }), 'Sending 2 of 5');
  assert.equal(window.t('no.such'), 'no.such');
  assert.equal(window.t('bad.value'), 'bad.value');
  assert.equal(window.t('toString'), 'toString');
});

test('without an injected dictionary every key reads as itself', () => {
  const { window, document } = load(undefined);
  assert.equal(window.t('common.files', { n: 2 }), 'common.files');
  assert.equal(window.I18N.lang, 'pt-BR');
  assert.equal(document.documentElement.lang, 'pt-BR');
});

test('I18N carries the language, version and functions, and sets the page language', () => {
  const { window, document } = load(injected);
  assert.equal(window.I18N.lang, 'es');
  assert.equal(window.I18N.locale, 'es');
  assert.equal(window.I18N.version, '0.1.10');
  assert.equal(window.I18N.t, window.t);
  assert.equal(typeof window.I18N.apply, 'function');
  assert.equal(document.documentElement.lang, 'es');
});

test('apply fills empty targets and keeps what a script already wrote', () => {
  const text = new Element({ 'data-t': 'accept.title' }, '  ');
  const written = new Element({ 'data-t': 'accept.title' }, 'Already here');
  const html = new Element({ 'data-t-html': 'cert.s3_b' });
  const field = new Element({ 'data-t-ph': 'app.sending_n' });
  const titled = new Element({ 'data-t-title': 'no.such', title: 'kept' });
  const labelled = new Element({ 'data-t-aria': 'common.files' });
  load(injected, [text, written, html, field, titled, labelled]);
  assert.equal(text.textContent, '{device} wants to send');
  assert.equal(written.textContent, 'Already here');
  assert.equal(html.innerHTML, 'Turn on <b>Tessary CA</b>.');
  assert.equal(field.getAttribute('placeholder'), 'Sending {a} of {b}');
  assert.equal(titled.getAttribute('title'), 'kept');
  assert.equal(labelled.getAttribute('aria-label'), '1 file|{n} files');
});

test('a page still loading is filled once it has been parsed', () => {
  const el = new Element({ 'data-t': 'accept.title' });
  const { fire } = load(injected, [el], 'loading');
  assert.equal(el.textContent, '');
  fire('DOMContentLoaded');
  assert.equal(el.textContent, '{device} wants to send');
});
