// The start every PC window page shares, loaded in its head before /i18n.js. A page talks to
// the program through window.ipc.postMessage, which the page host provides; opened in a plain
// browser with ?demo it borrows the English dictionary and its messages go to the console.
(function () {
  'use strict';
  var demo = /[?&]demo\b/.test(location.search);
  if (!window.__I18N && demo) {
    try { var x = new XMLHttpRequest(); x.open('GET', '/i18n/en.json', false); x.send();
      if (x.status === 200) window.__I18N = { lang: 'en', version: 'demo', dict: JSON.parse(x.responseText) };
    } catch (e) {}
  }

  window.pcPage = {
    demo: demo,
    // One message to the program; every message is also kept in window.__posted.
    post: function (m) {
      (window.__posted = window.__posted || []).push(m);
      if (window.ipc && window.ipc.postMessage) window.ipc.postMessage(m); else console.log('ipc:', m);
    }
  };
})();
