// The relay between the page's bridge and native code. It runs in an
// isolated world of top-level documents served from the embedded assets, so
// page scripts cannot reach the native handler, and documents from anywhere
// else have no relay at all.
(() => {
  'use strict';
  if (location.protocol !== 'zelkchat:') return;
  const REQUEST = '__zelkchat_ipc_request';
  const RESPONSE = '__zelkchat_ipc_response';
  const EVENT = '__zelkchat_ipc_event';
  const handler = window.webkit.messageHandlers.zelkchat;
  const answer = (id, text) => document.dispatchEvent(new CustomEvent(RESPONSE, { detail: id + '\n' + text }));

  document.addEventListener(REQUEST, (event) => {
    const message = event.detail;
    if (typeof message !== 'string') return;
    let id;
    try {
      id = JSON.parse(message.slice(0, message.indexOf('\n'))).id;
    } catch (e) {
      return;
    }
    handler.postMessage(message).then(
      (reply) => answer(id, reply),
      (error) => answer(id, '0\n' + JSON.stringify(String(error && error.message ? error.message : error))));
  });

  globalThis.__zelkchatRelay = Object.freeze({
    emit(text) { document.dispatchEvent(new CustomEvent(EVENT, { detail: text })); },
  });
})();
