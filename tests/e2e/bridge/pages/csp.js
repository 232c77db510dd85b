// Uses the bridge under a strict content-security policy, which also forbids
// talking to the test server, then carries what it saw back to the driver
// page in the address.
'use strict';
(async () => {
  const ipc = window.__ZELKCHAT_IPC__;
  const out = { ipc: typeof ipc };
  try {
    out.name = await ipc.invoke('plugin:app|name');
    const got = [];
    const id = await ipc.listen('e2e-csp', (e) => got.push(e.payload));
    await ipc.invoke('plugin:event|emit', { event: 'e2e-csp', payload: 'csp \u2028 </script>' });
    for (let i = 0; i < 100 && !got.length; i++) await new Promise((r) => setTimeout(r, 50));
    out.echo = got.length ? got[0] : null;
    await ipc.unlisten('e2e-csp', id);
    try {
      await ipc.invoke('open_external_url', { url: 'not a link' });
      out.rejection = null;
    } catch (e) {
      out.rejection = e;
    }
  } catch (e) {
    out.error = String(e);
  }
  location.href = 'index.desktop.html#csp=' + encodeURIComponent(JSON.stringify(out));
})();
