'use strict';
// The real program: pages from another local origin can neither change state nor read it.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startProgramFixture } = require('./lib/program-fixture');
const { eventually } = require('./lib/util');

let fx;
before(async () => { fx = await startProgramFixture(); });
after(async () => { if (fx) await fx.close(); });

const text = (page, sel) => page.textContent(sel);

test('a page from another local port cannot change the delay or stop processing, nor read the status', async () => {
  const initial = await fx.app.status();
  assert.equal(initial.target_delay_ms, 0);
  const target = fx.app.url;
  const formBody = { name: '{"delay_ms": 99000, "pad": "', value: '"}' };
  const attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><html><body>
      <form id="f" method="POST" action="${target}/api/set_delay" enctype="text/plain" target="sink">
        <input type="hidden" name='${formBody.name}' value='${formBody.value}'>
      </form>
      <iframe name="sink"></iframe>
      <script>
        window.results = {};
        (async () => {
          const json = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"delay_ms": 77000}' };
          try { await fetch('${target}/api/set_delay', json); window.results.preflighted = 'sent'; }
          catch (e) { window.results.preflighted = 'blocked'; }
          try { await fetch('${target}/api/set_delay', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '{"delay_ms": 88000}' }); }
          catch (e) {}
          try { await fetch('${target}/api/stop', { method: 'POST', mode: 'no-cors' }); } catch (e) {}
          try { const r = await fetch('${target}/api/status'); window.results.read = await r.text(); }
          catch (e) { window.results.read = 'blocked'; }
          document.getElementById('f').submit();
          window.results.done = true;
        })();
      </script></body></html>`);
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  try {
    const page = await fx.open('/');
    await page.goto(`http://127.0.0.1:${attacker.address().port}/`);
    await page.waitForFunction(() => window.results && window.results.done === true);
    const results = await page.evaluate(() => window.results);
    assert.equal(results.preflighted, 'blocked');
    assert.equal(results.read, 'blocked');
    await page.waitForTimeout(1000); // let the form post land
    const later = await fx.app.status();
    assert.equal(later.target_delay_ms, 0, 'delay unchanged');
    assert.equal(later.is_running, true, 'processing not stopped');
    await page.done();
  } finally {
    attacker.closeAllConnections();
    await new Promise((r) => attacker.close(r));
  }
  // The same requests from the service's own page work.
  const own = await fx.open('/');
  const ok = await own.evaluate(async () => (await fetch('/api/set_delay', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"delay_ms": 1500}' })).status);
  assert.equal(ok, 200);
  assert.equal((await fx.app.status()).target_delay_ms, 1500);
  await own.evaluate(() => fetch('/api/skip_to_live', { method: 'POST' }));
  await own.done();
});
