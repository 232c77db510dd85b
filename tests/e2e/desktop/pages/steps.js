// Takes steps from the desktop test's loopback server: each step is a list of
// bridge calls, made one after another; the page reports how each settled.
'use strict';
const SERVER = 'http://127.0.0.1:47614';
const ipc = window.__ZELKCHAT_IPC__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function settle(promise, ms) {
  return new Promise((done) => {
    const timer = setTimeout(() => done({ status: 'pending' }), ms);
    promise.then(
      (value) => { clearTimeout(timer); done({ status: 'resolved', value: value === undefined ? null : value }); },
      (error) => { clearTimeout(timer); done({ status: 'rejected', value: String(error) }); });
  });
}

async function calls({ calls, timeout }) {
  const out = [];
  for (const c of calls) {
    const r = await settle(ipc.invoke(c.name, c.args || {}), timeout || 10000);
    r.name = c.name;
    out.push(r);
  }
  return out;
}

async function report(body) {
  for (let i = 0; i < 20; i++) {
    try {
      if ((await fetch(SERVER + '/report', { method: 'POST', body: JSON.stringify(body) })).ok) return;
    } catch (e) { /* the server may not listen yet */ }
    await sleep(250);
  }
}

async function main() {
  await report({ seq: 'loaded', result: typeof ipc });
  for (;;) {
    let step;
    try {
      step = await (await fetch(SERVER + '/next')).json();
    } catch (e) {
      await sleep(250);
      continue;
    }
    if (!step || step.name !== 'calls') continue;
    let result;
    try {
      result = await calls(step.args);
    } catch (e) {
      result = { thrown: String(e) };
    }
    await report({ seq: step.seq, result });
  }
}

main();
