'use strict';
// The real program through two streams: the first reaches no destination, the second a healthy
// one (nginx). Each stream's figures are its own, and once a stream ends its figures stand and agree.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEncoder } = require('./lib/app');
const { startNginx } = require('./lib/nginx');
const { startProgramFixture } = require('./lib/program-fixture');
const { eventually, freePort } = require('./lib/util');

let fx;
let nginx;
before(async () => {
  fx = await startProgramFixture();
  nginx = await startNginx();
});
after(async () => {
  if (fx) await fx.close();
  if (nginx) await nginx.stop();
});

const text = (page, sel) => page.textContent(sel);
const count = (t) => Number(t.replace(/[^0-9]/g, ''));

test('a healthy stream after a failed one shows 0.0 % and no loss; a destination saved meanwhile waits for the next session; an ended stream keeps figures that agree', async () => {
  const control = await fx.open('/', { width: 1280, height: 800 });
  const dock = await fx.open('/dock', { width: 320, height: 480 });

  // First stream: the destination is a closed port, so what is released is lost.
  let encoder = startEncoder(fx.app.ingestPort, 5);
  try {
    await eventually(async () => assert.match(await text(control, '#relay-banner'), /Not reaching the destination/), 20000);
    await eventually(async () => assert.equal((await fx.app.status()).figures.scope, 'ended'), 30000);
  } finally {
    await encoder.stop();
  }
  await eventually(async () => assert.match(await text(control, '#figures-title'), /Last stream/));
  const failed = await fx.app.status();
  assert.ok(failed.packets_lost_total > 0, JSON.stringify(failed));
  assert.ok(failed.packet_loss_pct > 0 && failed.packet_loss_pct <= 100, JSON.stringify(failed));

  // The destination is fixed; the second stream reaches it.
  const r = await fx.app.api('POST', '/api/forward_target', {
    use_custom_rtmp: true, custom_server: nginx.url, custom_stream_key: 'healthy',
  });
  assert.equal(r.status, 200, r.text);
  encoder = startEncoder(fx.app.ingestPort, 6);
  try {
    await eventually(async () => {
      const s = await fx.app.status();
      assert.equal(s.figures.scope, 'live');
      assert.equal(s.relay.state, 'forwarding');
      assert.ok(s.figures.forwarded > 60, JSON.stringify(s.figures));
    }, 20000);
    // Exactly none lost: the first stream's loss is not carried over.
    await eventually(async () => {
      assert.equal(await text(control, '#loss-value'), '0.0 %');
      assert.equal(await text(control, '#loss-text'), 'No packet lost');
      assert.equal(await text(control, '#st-lost'), '0');
      assert.equal(await control.isVisible('#relay-banner'), false);
      assert.equal(await control.getAttribute('#loss', 'data-level'), 'ok');
      assert.equal(await dock.isVisible('#relay-alert'), false);
    });

    // A destination saved while the session is open: the page says the open session keeps going
    // where it goes, and that the change applies when the stream next connects.
    const changed = `rtmp://127.0.0.1:${await freePort()}/other`;
    await control.click('#tab-custom');
    await control.fill('#custom-server', changed);
    await control.click('#custom-save');
    const toast = control.locator('.toast.success').last();
    await toast.waitFor();
    assert.equal(await toast.textContent(), `Destination saved: ${changed}. It applies when the stream next connects; `
      + `the stream under way keeps going to ${nginx.url}.`);
    await eventually(async () => {
      assert.equal(await text(control, '#dest-url'), nginx.url);
      assert.equal(await text(control, '#dest-next-url'), changed);
    });
    assert.equal((await fx.app.status()).relay.state, 'forwarding');
  } finally {
    await encoder.stop();
  }

  // The stream ended: its figures stand, add up, and its time stops.
  await eventually(async () => assert.equal((await fx.app.status()).figures.scope, 'ended'), 30000);
  await eventually(async () => assert.match(await text(control, '#st-uptime'), /\(ended\)$/));
  const ended = await fx.app.status();
  assert.equal(ended.packets_lost_total, 0, JSON.stringify(ended));
  assert.equal(ended.packet_loss_pct, 0);
  assert.ok(ended.packets_received > 0);
  assert.equal(ended.figures.released + ended.packets_dropped, ended.packets_received, JSON.stringify(ended.figures));
  assert.equal(count(await text(control, '#st-received')), ended.packets_received);
  assert.equal(count(await text(control, '#st-sent')), ended.packets_sent);
  assert.equal(await text(control, '#loss-value'), '0.0 %');
  const uptime = await text(control, '#st-uptime');
  await new Promise((done) => setTimeout(done, 2200));
  assert.equal(await text(control, '#st-uptime'), uptime);
  assert.equal(await text(control, '#st-encoder'), 'Waiting');
  await control.done();
  await dock.done();
});
