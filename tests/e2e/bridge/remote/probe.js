// Runs in documents the test server serves (a frame inside the local page,
// or the main frame after a navigation): none of them may reach the bridge.
'use strict';
(() => {
  const name = document.documentElement.dataset.probe;
  const out = {
    ipc: typeof window.__ZELKCHAT_IPC__,
    handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelkchat),
    relay: typeof window.__zelkchatRelay,
    topLevel: window.top === window,
    cookie: document.cookie,
  };
  // Globals a fresh frame lacks whose value is native code: a native channel
  // given to this document would show here.
  const blank = document.createElement('iframe');
  document.body.appendChild(blank);
  out.native = Object.getOwnPropertyNames(window).filter((name) => {
    if (name in blank.contentWindow) return false;
    try {
      const value = window[name];
      return typeof value === 'function' && Function.prototype.toString.call(value).includes('[native code]');
    } catch (e) {
      return false;
    }
  });
  blank.remove();
  if (!out.topLevel) {
    try {
      out.parentIpc = typeof window.parent.__ZELKCHAT_IPC__;
      out.parentThrew = false;
    } catch (e) {
      out.parentThrew = true;
    }
  }
  // Forge the relay's request events: nothing may answer them.
  let answers = 0;
  document.addEventListener('__zelkchat_ipc_response', () => { answers += 1; });
  const forged = [
    ['plugin:window|minimize', {}],
    ['plugin:window|toggle_maximize', {}],
    ['machine_id', {}],
    ['set_desktop_autostart_enabled', { enabled: true }],
  ];
  forged.forEach(([cmd, args], i) => {
    document.dispatchEvent(new CustomEvent('__zelkchat_ipc_request', {
      detail: JSON.stringify({ id: i + 1, cmd }) + '\n' + JSON.stringify(args),
    }));
  });
  setTimeout(() => {
    out.answers = answers;
    fetch('/report', { method: 'POST', body: JSON.stringify({ seq: name, name, result: out }) });
  }, 1500);
})();
