// The page's side of the command bridge, injected into the main world of
// every top-level document that the host serves from its embedded assets.
// Requests travel as DOM events to a relay in an isolated world, the only
// place that can reach native code; answers and native events come back the
// same way. Payloads are JSON text, so any string survives intact.
(() => {
  'use strict';
  if (window.__ZELKCHAT_IPC__) return;
  const REQUEST = '__zelkchat_ipc_request';
  const RESPONSE = '__zelkchat_ipc_response';
  const EVENT = '__zelkchat_ipc_event';
  // Keep our own references: later page code cannot redirect the bridge.
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const CustomEventCtor = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextRequest = 1;

  // BigInt values travel as exact integer literals, so every 64-bit
  // unsigned value can be passed.
  const BIGINT_MARK = '\u0000zelkchat-bigint:';
  function encodeArgs(args) {
    let sawBigInt = false;
    const text = stringify(args === undefined ? {} : args, (key, value) => {
      if (typeof value === 'bigint') {
        sawBigInt = true;
        return BIGINT_MARK + value.toString();
      }
      return value;
    });
    if (text === undefined) return '{}';
    return sawBigInt ? text.replace(/"\\u0000zelkchat-bigint:(-?[0-9]+)"/g, '$1') : text;
  }

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      const id = nextRequest++;
      let body;
      try {
        body = encodeArgs(args);
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve, reject });
      const header = stringify({ id, cmd: String(name) });
      dispatch.call(doc, new CustomEventCtor(REQUEST, { detail: header + '\n' + body }));
    });
  }

  listen.call(doc, RESPONSE, (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const first = text.indexOf('\n');
    const second = text.indexOf('\n', first + 1);
    const id = Number(text.slice(0, first));
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    let value = null;
    try {
      value = parse(text.slice(second + 1));
    } catch (e) {
      entry.reject('malformed answer from the host');
      return;
    }
    if (text.slice(first + 1, second) === '1') entry.resolve(value); else entry.reject(value);
  });

  listen.call(doc, EVENT, (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    let message;
    try {
      message = parse(text);
    } catch (e) {
      return;
    }
    const handlers = listeners.get(message.event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event: message.event, id, payload: message.payload });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  });

  let nextListener = 1;
  async function listenEvent(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a function';
    const id = nextListener++;
    await invoke('plugin:event|listen', { event, handler: id });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return id;
  }
  async function unlistenEvent(event, id) {
    await invoke('plugin:event|unlisten', { event, eventId: id });
    const handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
  }

  Object.defineProperty(window, '__ZELKCHAT_IPC__', {
    value: Object.freeze({ invoke, listen: listenEvent, unlisten: unlistenEvent }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
