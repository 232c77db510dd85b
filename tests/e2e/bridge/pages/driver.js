// Drives the command bridge for the end-to-end test: asks the test server for
// the next step, runs it through window.__ZELKCHAT_IPC__ and posts what it saw.
'use strict';
const SERVER = 'http://127.0.0.1:47613';
const ipc = window.__ZELKCHAT_IPC__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Which document this is: a page that started again has another.
const DOC = Math.random().toString(36).slice(2);

async function until(predicate, ms) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) return false;
    await sleep(25);
  }
  return true;
}

// {"$bigint": "digits"} from the test becomes a BigInt argument.
function revive(value) {
  if (Array.isArray(value)) return value.map(revive);
  if (value && typeof value === 'object') {
    const keys = Object.keys(value);
    if (keys.length === 1 && keys[0] === '$bigint') return BigInt(value.$bigint);
    const out = {};
    for (const k of keys) out[k] = revive(value[k]);
    return out;
  }
  return value;
}

// Waits for one promise and describes how it settled.
function settle(promise, ms) {
  return new Promise((done) => {
    const timer = setTimeout(() => done({ status: 'pending' }), ms);
    promise.then(
      (value) => { clearTimeout(timer); done({ status: 'resolved', value: value === undefined ? '<undefined>' : value }); },
      (error) => {
        clearTimeout(timer);
        done({ status: 'rejected', type: typeof error, value: typeof error === 'string' ? error : String(error) });
      });
  });
}

function pageFacts() {
  return {
    ipc: typeof ipc,
    frozen: Object.isFrozen(ipc),
    handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelkchat),
    relay: typeof window.__zelkchatRelay,
    href: location.href,
    doc: DOC,
  };
}

// Globals of `win` that a fresh frame of this document lacks and whose value
// is native code: where a native channel left within the page's reach shows.
const NATIVE = '[native ' + 'code]';  // not spelt out, so this file's own functions do not match
function nativeGlobals(win) {
  const blank = document.createElement('iframe');
  document.body.appendChild(blank);
  const fresh = blank.contentWindow;
  const found = [];
  for (const name of Object.getOwnPropertyNames(win)) {
    if (name in fresh) continue;
    let value;
    try {
      value = win[name];
    } catch (e) {
      continue;
    }
    if (typeof value === 'function' && Function.prototype.toString.call(value).includes(NATIVE)) found.push(name);
  }
  blank.remove();
  return found;
}

// A text with the characters that break naive script embedding.
const AWKWARD = 'a\u2028b\u2029c </script><script>alert(1)</script> \u4E2D\u6587 \uD83D\uDE00 "q" \\ \u0000 \n\t';

const steps = {
  hello: async () => pageFacts(),

  calls: async ({ calls, timeout }) => {
    const out = [];
    for (const c of calls) {
      const args = c.args === undefined ? undefined : revive(c.args);
      const call = c.omitArgs ? ipc.invoke(c.name) : ipc.invoke(c.name, args);
      const r = await settle(call, timeout || 10000);
      if (c.brief && typeof r.value === 'string' && r.value.length > 200) r.value = r.value.slice(0, 200);
      r.name = c.name;
      out.push(r);
    }
    return out;
  },

  // Every call made in one turn, so that they travel as one batch.
  batch: async ({ calls, timeout }) => {
    const pending = calls.map((c) => ipc.invoke(c.name, c.args));
    const out = await Promise.all(pending.map((p) => settle(p, timeout || 10000)));
    return out.map((r, i) => ({ ...r, name: calls[i].name }));
  },

  // 1 MB request through a command that checks its argument and fails.
  big_request: async ({ size }) => {
    const url = AWKWARD.repeat(Math.ceil(size / AWKWARD.length)).slice(0, size);
    return settle(ipc.invoke('open_external_url', { url }), 20000);
  },

  events: async ({ size }) => {
    const first = [], second = [];
    const a = await ipc.listen('e2e-echo', (e) => first.push(e));
    const b = await ipc.listen('e2e-echo', (e) => second.push(e));
    const small = { text: AWKWARD, n: 1, nested: [null, true, 1.5] };
    const emitted = await settle(ipc.invoke('plugin:event|emit', { event: 'e2e-echo', payload: small }), 10000);
    await until(() => first.length >= 1 && second.length >= 1, 5000);
    const big = AWKWARD.repeat(Math.ceil(size / AWKWARD.length));
    const bigEmitted = await settle(ipc.invoke('plugin:event|emit', { event: 'e2e-echo', payload: big }), 20000);
    await until(() => first.length >= 2 && second.length >= 2, 20000);
    await ipc.unlisten('e2e-echo', a);
    await ipc.invoke('plugin:event|emit', { event: 'e2e-echo', payload: 'after' });
    await until(() => second.length >= 3, 5000);
    await sleep(500);
    await ipc.unlisten('e2e-echo', b);
    await ipc.invoke('plugin:event|emit', { event: 'e2e-echo', payload: 'gone' });
    await sleep(500);
    // Member order is not part of a JSON object's value.
    const same = (x, y) => {
      if (x === y) return true;
      if (typeof x !== 'object' || typeof y !== 'object' || x === null || y === null) return false;
      if (Array.isArray(x) !== Array.isArray(y)) return false;
      const kx = Object.keys(x), ky = Object.keys(y);
      return kx.length === ky.length && kx.every((k) => Object.hasOwn(y, k) && same(x[k], y[k]));
    };
    return {
      emitted, bigEmitted,
      smallEvent: first[0] && first[0].event,
      smallIds: [first[0] && first[0].id === a, second[0] && second[0].id === b],
      smallIntact: [same(first[0] && first[0].payload, small), same(second[0] && second[0].payload, small)],
      bigIntact: [first[1] && first[1].payload === big, second[1] && second[1].payload === big],
      bigLength: big.length,
      firstPayloads: first.slice(2).map((e) => e.payload),
      secondPayloads: second.slice(2).map((e) => e.payload),
    };
  },

  // A frame from the test server; it reports on its own.
  frame: async ({ url }) => {
    const frame = document.createElement('iframe');
    frame.src = url;
    const loaded = new Promise((r) => frame.addEventListener('load', r));
    document.body.appendChild(frame);
    await Promise.race([loaded, sleep(10000)]);
    const out = {};
    try {
      out.childIpc = typeof frame.contentWindow.__ZELKCHAT_IPC__;
      out.childThrew = false;
    } catch (e) {
      out.childThrew = true;
    }
    return out;
  },

  // A frame of this page's own origin, looked into from here.
  local_frame: async ({ url }) => {
    const frame = document.createElement('iframe');
    frame.src = url;
    const loaded = new Promise((r) => frame.addEventListener('load', r));
    document.body.appendChild(frame);
    await Promise.race([loaded, sleep(10000)]);
    const child = frame.contentWindow;
    const out = {
      href: child.location.href,
      childIpc: typeof child.__ZELKCHAT_IPC__,
      childNative: nativeGlobals(child),
      topNative: nativeGlobals(window),
      ipcNative: Object.values(ipc).filter((f) => Function.prototype.toString.call(f).includes(NATIVE)).length,
    };
    frame.remove();
    return out;
  },

  download: async ({ id, url, name }) => {
    const progress = [];
    const lid = await ipc.listen('zelkchat-file-download-progress', (e) => progress.push(e.payload));
    const result = await settle(ipc.invoke('desktop_download_file', { id, url, name }), 60000);
    await sleep(300);
    await ipc.unlisten('zelkchat-file-download-progress', lid);
    return { result, count: progress.length, head: progress.slice(0, 3), tail: progress.slice(-3) };
  },

  // A download whose answer notes how many progress events had arrived by then.
  download_order: async ({ id, url, name }) => {
    const progress = [];
    const lid = await ipc.listen('zelkchat-file-download-progress', (e) => progress.push(e.payload));
    let atAnswer = -1;
    const call = ipc.invoke('desktop_download_file', { id, url, name });
    call.then(() => { atAnswer = progress.length; }, () => { atAnswer = progress.length; });
    const result = await settle(call, 60000);
    await sleep(500);
    await ipc.unlisten('zelkchat-file-download-progress', lid);
    return { result, atAnswer, count: progress.length, last: progress[progress.length - 1] };
  },

  // Sends `payload` (BigInts revived) as an event to this document and
  // returns what arrived.
  echo: async ({ payload }) => {
    const got = [];
    const lid = await ipc.listen('e2e-input-echo', (e) => got.push(e.payload));
    const sent = await settle(ipc.invoke('plugin:event|emit', { event: 'e2e-input-echo', payload: revive(payload) }), 10000);
    await until(() => got.length >= 1, 5000);
    await ipc.unlisten('e2e-input-echo', lid);
    return { sent, got };
  },

  // Arrays nested `depth` deep as an event payload, built here: deeper than
  // the test's own JSON tools go.
  deep: async ({ depth }) => {
    let value = 0;
    for (let i = 0; i < depth; i++) value = [value];
    return settle(ipc.invoke('plugin:event|emit', { event: 'e2e-deep', payload: value }), 20000);
  },

  // Sets the address and waits: a refused navigation leaves this document
  // in place to report.
  try_navigate: async ({ url, wait }) => {
    location.href = url;
    await sleep(wait || 2000);
    return { href: location.href, doc: DOC };
  },

  // A frame that is left to load on its own.
  attach_frame: async ({ url, wait }) => {
    const frame = document.createElement('iframe');
    frame.src = url;
    document.body.appendChild(frame);
    await sleep(wait || 2000);
    frame.remove();
    return {};
  },

  // A download link clicked by script.
  download_link: async ({ url, wait }) => {
    const a = document.createElement('a');
    a.href = url;
    a.download = 'saved.bin';
    document.body.appendChild(a);
    a.click();
    await sleep(wait || 2000);
    a.remove();
    return { href: location.href };
  },

  // A link over the whole page, for the test to click like a user.
  link: async ({ url, target }) => {
    const a = document.createElement('a');
    a.href = url;
    if (target) a.target = target;
    a.id = 'e2e-link';
    a.textContent = 'link';
    a.style.cssText = 'position:fixed;left:0;top:0;right:0;bottom:0;z-index:99999;display:block;background:#fff';
    document.body.appendChild(a);
    return { ready: true };
  },

  unlink: async () => {
    const a = document.getElementById('e2e-link');
    if (a) a.remove();
    return { href: location.href, doc: DOC, opened: window.__e2eOpened === undefined ? '<none>' : String(window.__e2eOpened) };
  },

  // An area over the whole page whose click calls window.open(url).
  open_window: async ({ url }) => {
    const area = document.createElement('div');
    area.id = 'e2e-link';
    area.style.cssText = 'position:fixed;left:0;top:0;right:0;bottom:0;z-index:99999;background:#fff';
    area.addEventListener('click', () => { window.__e2eOpened = window.open(url); });
    delete window.__e2eOpened;
    document.body.appendChild(area);
    return { ready: true };
  },

  // A frame over the whole page, for the test to click into.
  cover_frame: async ({ url }) => {
    const frame = document.createElement('iframe');
    frame.id = 'e2e-cover';
    frame.src = url;
    frame.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;border:0;z-index:99999';
    const loaded = new Promise((r) => frame.addEventListener('load', r));
    document.body.appendChild(frame);
    await Promise.race([loaded, sleep(10000)]);
    return { ready: true };
  },

  uncover: async () => {
    const frame = document.getElementById('e2e-cover');
    if (frame) frame.remove();
    return { href: location.href, doc: DOC };
  },

  // Sets cookies through document.cookie and reads them back, here and in
  // a frame of the store.
  cookies: async ({ set, frame }) => {
    for (const text of set || []) document.cookie = text;
    const out = { read: document.cookie, enabled: navigator.cookieEnabled };
    if (frame) {
      const child = document.createElement('iframe');
      child.src = frame;
      const loaded = new Promise((r) => child.addEventListener('load', r));
      document.body.appendChild(child);
      await Promise.race([loaded, sleep(10000)]);
      out.frame = child.contentDocument.cookie;
      child.remove();
    }
    return out;
  },

  // The page's address with its scheme and host in capitals for a moment.
  replace_state: async ({ url }) => {
    const before = location.href;
    history.replaceState(null, '', url);
    const during = location.href;
    const name = await settle(ipc.invoke('plugin:app|name'), 5000);
    history.replaceState(null, '', before);
    return { during, name, href: location.href };
  },

  // Local storage and IndexedDB, which the engine keeps on disk.
  storage: async () => {
    localStorage.setItem('e2e', 'kept');
    const stored = await new Promise((done) => {
      const open = indexedDB.open('e2e', 1);
      open.onupgradeneeded = () => open.result.createObjectStore('s');
      open.onerror = () => done('open failed');
      open.onsuccess = () => {
        const tx = open.result.transaction('s', 'readwrite');
        tx.objectStore('s').put('kept', 'k');
        tx.oncomplete = () => done('kept');
        tx.onerror = () => done('put failed');
      };
    });
    return { local: localStorage.getItem('e2e'), indexed: stored, origin: location.origin };
  },

  navigate: async ({ url }) => {
    setTimeout(() => { location.href = url; }, 300);
    return { leaving: location.href };
  },
};

async function report(body) {
  for (let i = 0; i < 20; i++) {
    try {
      const r = await fetch(SERVER + '/report', { method: 'POST', body: JSON.stringify(body) });
      if (r.ok) return;
    } catch (e) { /* the server may be between tests */ }
    await sleep(250);
  }
}

async function main() {
  if (location.hash.startsWith('#csp=')) {
    let result;
    try { result = JSON.parse(decodeURIComponent(location.hash.slice(5))); } catch (e) { result = { error: String(e) }; }
    await report({ seq: 'csp', name: 'csp', result });
  }
  await report({ seq: 'loaded', name: 'loaded', result: pageFacts() });
  for (;;) {
    let step;
    try {
      step = await (await fetch(SERVER + '/next?doc=' + DOC)).json();
    } catch (e) {
      await sleep(250);
      continue;
    }
    if (!step || step.name === 'idle') continue;
    let result;
    try {
      result = await steps[step.name](step.args || {});
    } catch (e) {
      result = { thrown: String(e) };
    }
    await report({ seq: step.seq, name: step.name, result });
    // The document is about to go: take no further step that would be lost.
    if (step.name === 'navigate') return;
  }
}

main();
