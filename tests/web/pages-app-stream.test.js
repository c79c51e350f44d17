'use strict';
// The real program with an encoder publishing: the control page drives the delay; status, overlay and dock follow.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEncoder } = require('./lib/app');
const { startProgramFixture } = require('./lib/program-fixture');
const { eventually } = require('./lib/util');

let fx;
before(async () => { fx = await startProgramFixture(); });
after(async () => { if (fx) await fx.close(); });

const text = (page, sel) => page.textContent(sel);

test('an encoder publishes: the control page sets a delay and skips to live; status, overlay and dock follow', async () => {
  const control = await fx.open('/');
  const overlay = await fx.open('/stream', { width: 800, height: 450 });
  const dock = await fx.open('/dock', { width: 320, height: 480 });
  const overlayMode = () => overlay.getAttribute('.tv-chip', 'data-mode');
  // The destination is a closed port, so the top of each page says that; the delay's mode is
  // read from the delay card and from the dock's pill.
  const delayState = () => text(control, '#delay-state');

  await eventually(async () => assert.equal(await text(control, '#st-encoder'), 'Waiting'));
  assert.equal(await text(control, '#mode-text'), 'Disconnected');
  await eventually(async () => assert.equal(await overlayMode(), 'disconnected'));
  assert.equal(await text(overlay, '.tv-label'), 'OFFLINE');

  const encoder = startEncoder(fx.app.ingestPort);
  try {
    await eventually(async () => assert.equal(await text(control, '#st-encoder'), 'Connected', encoder.errors()), 20000);
    await eventually(async () => assert.equal(await delayState(), 'Live'), 10000);
    await eventually(async () => assert.equal(await overlayMode(), 'live'));
    assert.equal(await text(overlay, '.tv-label'), 'EN DIRECT');
    await eventually(async () => assert.notEqual(await text(control, '#st-received'), '0'));

    await control.fill('#delay-input', '4000');
    await control.click('#delay-set');
    await eventually(async () => assert.equal((await fx.app.status()).target_delay_ms, 4000));
    await eventually(async () => assert.equal(await overlayMode(), 'building_delay'), 5000);
    assert.equal(await text(overlay, '.tv-label'), 'AJOUT D\u00C9LAI...');
    await eventually(async () => assert.equal(await delayState(), 'Delayed'), 15000);
    await eventually(async () => assert.equal(await overlayMode(), 'delayed'));
    assert.equal(await text(overlay, '.tv-label'), '\u22124s D\u00C9LAI');
    assert.equal(await text(control, '#delay-target'), '4 s');
    await eventually(async () => assert.equal(await dock.getAttribute('#mode-pill', 'data-mode'), 'delayed'));
    await eventually(async () => assert.match(await text(control, '#st-applied'), /^4(\.[01])? s$/), 5000);

    await control.click('#skip-live');
    await eventually(async () => assert.equal(await delayState(), 'Live'));
    assert.equal((await fx.app.status()).target_delay_ms, 0);
    await eventually(async () => assert.equal(await overlayMode(), 'live'));
    assert.equal(await text(control, '#delay-target'), '0 s');

    // The dock drives the same service.
    await dock.click('#presets button[data-ms="10000"]');
    await eventually(async () => assert.equal(await text(control, '#delay-target'), '10 s'));
    await dock.click('#skip-live');
    await eventually(async () => assert.equal((await fx.app.status()).target_delay_ms, 0));
  } finally {
    await encoder.stop();
  }
  await eventually(async () => {
    fx.app.assertAlive();
    assert.equal(await text(control, '#st-encoder'), 'Waiting');
  }, 15000);
  await eventually(async () => assert.equal(await overlayMode(), 'disconnected'));
  await control.done();
  await overlay.done();
  await dock.done();
});
