// The page's side of the command bridge. The host's web-process extension
// evaluates this function in the main world of every top-level document
// served from the embedded assets, before any of the document's own scripts,
// and calls it with `post`, the native channel: post(batch, receive) hands
// one batch of requests to the host, and `receive` is how the extension
// brings answers and native events back (it is also what this function
// returns). Both stay in this closure: no page script can reach them,
// replace them or listen in. Payloads are JSON text,
// so any string survives intact.
(function (post) {
  'use strict';
  if (window.__ZELKCHAT_IPC__) return undefined;
  // Keep our own references: later page code cannot redirect the bridge.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const NativePromise = Promise;
  const withResolvers = typeof Promise.withResolvers === 'function' ? Promise.withResolvers : null;
  const pending = new Map();  // request number -> its waiter (below)
  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextRequest = 1;

  // BigInt values travel as exact integer literals, so every 64-bit
  // unsigned value can be passed. Each is written first as a string with a
  // mark no other string of the call holds (a fresh random tag, and the
  // count of marks found must equal the count of BigInts written, or the
  // call is written again with another tag): a string of the page's own
  // stays a string whatever it holds.
  const random = Math.random;
  const BIGINT_TAG = '\u0000zelkchat-bigint:';
  function encodeArgs(args) {
    try {
      const plain = stringify(args);
      if (plain !== undefined) return plain;
    } catch (e) {
      if (!(e instanceof TypeError)) throw e;
    }
    for (;;) {
      const mark = BIGINT_TAG + random().toString(36).slice(2) + random().toString(36).slice(2) + ':';
      let written = 0;
      const text = stringify(args, (key, value) => {
        if (typeof value !== 'bigint') return value;
        written++;
        return mark + value.toString();
      });
      if (text === undefined) return '{}';
      // The mark as it appears inside JSON text, from its opening quote.
      const open = stringify(mark).slice(0, -1);
      let out = '';
      let from = 0;
      let found = 0;
      for (let at = text.indexOf(open); at >= 0; at = text.indexOf(open, from)) {
        const end = text.indexOf('"', at + open.length);
        if (end < 0) {
          found = -1;
          break;
        }
        out += text.slice(from, at) + text.slice(at + open.length, end);
        from = end + 1;
        found++;
      }
      if (found === written) return out + text.slice(from);
    }
  }

  // Whether `text` is well-formed UTF-16: every surrogate in a pair. A lone
  // one cannot be carried to the host as UTF-8.
  function wellFormed(text) {
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c < 0xd800 || c > 0xdfff) continue;
      if (c > 0xdbff) return false;
      const next = text.charCodeAt(i + 1);
      if (!(next >= 0xdc00 && next <= 0xdfff)) return false;
      i++;
    }
    return true;
  }

  // Requests made in one turn of the event loop travel as one batch: each
  // entry is "id\nname\nargs" (or "id\nname" without arguments), entries
  // are joined by U+0001, which neither JSON text nor a valid name holds.
  // Answers come back the same way, as "id\nok\nvalue".
  const SEP = '\u0001';
  const session = Math.random().toString(36).slice(2) + '.';
  let queue = [];
  function flush() {
    const batch = queue.join(SEP);
    queue = [];
    post(batch, receive);
  }

  // Names already found well-formed: a page calls few commands, many times.
  const goodNames = new Set();
  function goodName(name) {
    if (goodNames.has(name)) return true;
    // No command or operation holds a control character or a lone
    // surrogate; such a name could not be framed.
    if (/[\u0000-\u001f]/.test(name) || !wellFormed(name)) return false;
    if (goodNames.size < 256) goodNames.add(name);
    return true;
  }

  // A promise and its settling functions in one object, which is what a
  // waiting call keeps (the engine's own, where it has it).
  function waiter() {
    if (withResolvers) return withResolvers.call(NativePromise);
    const w = {};
    w.promise = new NativePromise((resolve, reject) => {
      w.resolve = resolve;
      w.reject = reject;
    });
    return w;
  }

  function invoke(name, args) {
    const w = waiter();
    try {
      name = String(name);
    } catch (e) {
      w.reject(e);
      return w.promise;
    }
    if (!goodName(name)) {
      w.reject('command ' + name + ' not found');
      return w.promise;
    }
    // A call without arguments sends none; the host reads that as {}.
    let tail = '';
    if (args !== undefined && args !== null) {
      try {
        tail = '\n' + encodeArgs(args);
      } catch (e) {
        w.reject(String(e));
        return w.promise;
      }
    }
    const n = nextRequest++;
    pending.set(n, w);
    if (queue.length === 0) queueMicrotask(flush);
    queue.push(session + n + '\n' + name + tail);
    return w.promise;
  }

  // The answer text[from, end): this document's session and the request's
  // number, then "\nok\nvalue". Read in place, without cutting the text up.
  function settle(text, from, end) {
    if (!text.startsWith(session, from)) return;
    let at = from + session.length;
    let n = 0;
    for (; at < end; at++) {
      const c = text.charCodeAt(at);
      if (c < 48 || c > 57) break;
      n = n * 10 + (c - 48);
    }
    if (at === from + session.length || at >= end || text.charCodeAt(at) !== 10 /* '\n' */) return;
    const waiting = pending.get(n);
    if (!waiting) return;
    pending.delete(n);
    let value;
    try {
      value = parse(text.slice(at + 3, end));
    } catch (e) {
      waiting.reject('malformed answer from the host');
      return;
    }
    if (text.charCodeAt(at + 1) === 49 /* '1' */) waiting.resolve(value); else waiting.reject(value);
  }

  function answer(text) {
    if (typeof text !== 'string' || text.length === 0) return;
    for (let from = 0; from <= text.length;) {
      let end = text.indexOf(SEP, from);
      if (end < 0) end = text.length;
      settle(text, from, end);
      from = end + 1;
    }
  }

  function emit(text) {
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
  }

  // The host could not take a batch: every request in it fails with `why`.
  function fail(batch, why) {
    if (typeof batch !== 'string' || batch.length === 0) return;
    const text = stringify(String(why));
    answer(batch.split(SEP).map((entry) => entry.slice(0, entry.indexOf('\n')) + '\n0\n' + text).join(SEP));
  }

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

  function receive(kind, text, detail) {
    if (kind === 'answer') answer(text); else if (kind === 'event') emit(text); else if (kind === 'failed') fail(text, detail);
  }
  return receive;
})
