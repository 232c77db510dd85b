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
  const answer = (text) => document.dispatchEvent(new CustomEvent(RESPONSE, { detail: text }));

  // A batch of requests goes to native code as it is; the answer holds the
  // requests that settled at once, later ones come through `answer` below.
  document.addEventListener(REQUEST, (event) => {
    const batch = event.detail;
    if (typeof batch !== 'string' || batch.length === 0) return;
    handler.postMessage(batch).then((reply) => {
      if (typeof reply === 'string' && reply.length > 0) answer(reply);
    }, (error) => {
      // The host could not take the batch: every request in it fails.
      const text = JSON.stringify(String(error && error.message ? error.message : error));
      answer(batch.split('\u0001').map((entry) => entry.slice(0, entry.indexOf('\n')) + '\n0\n' + text).join('\u0001'));
    });
  });

  globalThis.__zelkchatRelay = Object.freeze({
    emit(text) { document.dispatchEvent(new CustomEvent(EVENT, { detail: text })); },
    answer,
  });
})();
