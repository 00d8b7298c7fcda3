// Interface texts for every page. The program injects window.__I18N = { lang, version, dict }
// into the page's head before this script; t() looks keys up in it and apply() fills the
// elements marked with data-t, data-t-html, data-t-ph, data-t-title and data-t-aria.
(function () {
  'use strict';

  var injected = window.__I18N;
  var data = injected && typeof injected === 'object' ? injected : { lang: 'pt-BR', version: '', dict: {} };
  var dict = data.dict && typeof data.dict === 'object' ? data.dict : {};
  var has = Object.prototype.hasOwnProperty;

  // The text of a key with its plural form chosen by values.n and its {placeholders}
  // filled from values; the key itself when the dictionary has no text for it.
  function t(key, values) {
    var s = has.call(dict, key) ? dict[key] : undefined;
    if (typeof s !== 'string') return key;
    values = values || {};
    if (typeof values.n === 'number' && s.indexOf('|') !== -1) {
      var forms = s.split('|');
      s = values.n === 1 ? forms[0] : forms[1];
    }
    return s.replace(/\{([A-Za-z0-9_]+)\}/g, function (whole, name) {
      return has.call(values, name) ? String(values[name]) : whole;
    });
  }

  // attribute -> how to tell whether the target is still empty, and how to fill it
  var targets = [
    ['data-t', function (el) { return el.textContent.trim() === ''; },
      function (el, text) { el.textContent = text; }],
    ['data-t-html', function (el) { return el.innerHTML.trim() === ''; },
      function (el, text) { el.innerHTML = text; }],
    ['data-t-ph', function (el) { return !el.getAttribute('placeholder'); },
      function (el, text) { el.setAttribute('placeholder', text); }],
    ['data-t-title', function (el) { return !el.getAttribute('title'); },
      function (el, text) { el.setAttribute('title', text); }],
    ['data-t-aria', function (el) { return !el.getAttribute('aria-label'); },
      function (el, text) { el.setAttribute('aria-label', text); }]
  ];

  // Fills the marked elements under root (the whole document by default). Targets that a
  // page script has already written are left alone.
  function apply(root) {
    root = root || document;
    targets.forEach(function (target) {
      var attribute = target[0];
      var elements = Array.prototype.slice.call(root.querySelectorAll('[' + attribute + ']'));
      if (root.nodeType === 1 && root.hasAttribute(attribute)) elements.unshift(root);
      elements.forEach(function (el) {
        if (target[1](el)) target[2](el, t(el.getAttribute(attribute)));
      });
    });
  }

  window.t = t;
  window.I18N = { lang: data.lang, locale: data.lang, version: data.version, t: t, apply: apply };

  document.documentElement.lang = data.lang;
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () { apply(document); });
  } else {
    apply(document);
  }
})();
