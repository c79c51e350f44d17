'use strict';
// The real program: the overlay editor stores the look and the overlay page applies it.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgramFixture } = require('./lib/program-fixture');
const { eventually } = require('./lib/util');

let fx;
before(async () => { fx = await startProgramFixture(); });
after(async () => { if (fx) await fx.close(); });

const text = (page, sel) => page.textContent(sel);

test('the overlay editor stores the look; the overlay page applies it and it survives a reload', async () => {
  const control = await fx.open('/');
  const overlay = await fx.open('/stream', { width: 800, height: 450 });
  await eventually(async () => assert.equal(await control.inputValue('#ov-label-live'), 'EN DIRECT'));
  await control.selectOption('#ov-position', 'bottom-center');
  await control.selectOption('#ov-size', 'small');
  await control.fill('#ov-label-live', 'ÉN DIRECT ✓');
  await control.fill('#ov-accent-live', '#ff8800');
  await control.click('label[for="ov-dot"]');
  await control.click('#overlay-save');
  await control.locator('.toast.success').waitFor();

  // No encoder: the chip shows the disconnected state with the stored look.
  await eventually(async () => assert.equal(await overlay.getAttribute('.tv-chip', 'data-size'), 'small'));
  assert.equal(await overlay.getAttribute('#stage', 'data-position'), 'bottom-center');
  assert.equal(await overlay.isVisible('.tv-dot'), false);
  const stored = (await fx.app.api('GET', '/api/overlay_settings')).body;
  assert.equal(stored.label_live, 'ÉN DIRECT ✓');
  assert.equal(stored.accent_live, '#ff8800');
  assert.equal(stored.show_dot, false);
  assert.equal(stored.label_delayed, '\u2212{seconds}s D\u00C9LAI');
  const file = path.join(fx.app.home, 'config', 'Tarrowvane', 'tarrowvane_config.json');
  assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).overlay.label_live, 'ÉN DIRECT ✓');

  await control.reload();
  await eventually(async () => assert.equal(await control.inputValue('#ov-label-live'), 'ÉN DIRECT ✓'));
  assert.equal(await control.inputValue('#ov-position'), 'bottom-center');
  assert.equal(await control.inputValue('#ov-accent-live'), '#ff8800');
  await control.click('#overlay-reset');
  await eventually(async () => assert.equal((await fx.app.api('GET', '/api/overlay_settings')).body.label_live, 'EN DIRECT'));
  await control.done();
  await overlay.done();
});
