// A store document reports to the test server who frames it and whether
// the top window's bridge is within its reach. The address's fragment
// names the report.
'use strict';
(() => {
  const out = { framed: window.top !== window };
  try {
    out.topIpc = typeof window.top.__ZELKCHAT_IPC__;
  } catch (e) {
    out.topIpc = 'threw';
  }
  const seq = 'store-probe:' + location.hash.slice(1);
  fetch('http://127.0.0.1:47613/report', { method: 'POST', body: JSON.stringify({ seq, name: seq, result: out }) });
})();
