'use strict';
// The real program: failures are shown on the control page, not only in a log. The ingest port
// is taken when the program starts; later the destination refuses every connection.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startEncoder } = require('./lib/app');
const { startProgramFixture } = require('./lib/program-fixture');
const { eventually, freePort } = require('./lib/util');

let fx;
let blocker;
let ingestPort;
before(async () => {
  ingestPort = await freePort();
  blocker = net.createServer();
  await new Promise((resolve, reject) => {
    blocker.once('error', reject);
    blocker.listen(ingestPort, '127.0.0.1', resolve);
  });
  fx = await startProgramFixture({ ingestPort });
});
after(async () => {
  if (blocker.listening) await new Promise((r) => blocker.close(r));
  if (fx) await fx.close();
});

const text = (page, sel) => page.textContent(sel);
const escape = (t) => t.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

test('a taken ingest port is shown with its reason; a refused destination shows its error next to the relay', async () => {
  const page = await fx.open('/');
  const reason = `cannot open the RTMP port 127.0.0.1:${ingestPort}: Address already in use`;

  await eventually(async () => assert.equal(await text(page, '#ingest-banner'), `Processing could not start: ${reason}`));
  assert.equal(await page.isVisible('#ingest-banner'), true);
  // Nothing listens for the encoder: both pages say so, neither that it waits for one.
  const stoppedDock = await fx.open('/dock', { width: 320, height: 480 });
  await eventually(async () => assert.equal(await text(stoppedDock, '#st-encoder'), 'Stopped'));
  assert.equal(await text(page, '#st-encoder'), 'Stopped');
  assert.equal(await text(page, '#processing-btn'), 'Start processing');
  await page.click('#processing-btn');
  await eventually(async () => assert.equal(await page.locator('.toast.error').first().textContent(), reason));
  assert.equal(await page.isVisible('#ingest-banner'), true);

  // The port is free again: starting works and the banner goes.
  await new Promise((r) => blocker.close(r));
  await page.click('#processing-btn');
  await eventually(async () => assert.equal(await text(page, '#running-tag'), 'Processing'));
  await eventually(async () => assert.equal(await page.isVisible('#ingest-banner'), false));
  await eventually(async () => assert.equal(await text(stoppedDock, '#st-encoder'), 'Waiting'));
  assert.equal(await text(page, '#st-encoder'), 'Waiting');
  await stoppedDock.done();
  assert.equal(await page.isVisible('#st-error'), false);

  // The destination (a closed local port) refuses the relay: the opening is retried while the
  // encoder publishes, the page says why until a session opens, and what went nowhere is lost.
  // The page asks for the status again only once it has shown the last reply, so what it shows
  // when it asks after the first reply that reports the failure is what that reply made of it.
  let failingSeen = false;
  let shownAfterFailing = null;
  await page.route('**/api/status', async (route) => {
    if (failingSeen && !shownAfterFailing) {
      shownAfterFailing = {
        banner: await page.isVisible('#relay-banner') && await text(page, '#relay-banner'),
        pill: await text(page, '#mode-text'),
        headline: await page.$eval('#loss-value', (el) => getComputedStyle(el).color),
      };
    }
    const response = await route.fetch();
    const body = await response.json();
    if (body.relay.state === 'failing') failingSeen = true;
    await route.fulfill({ response, json: body });
  });
  const dock = await fx.open('/dock', { width: 320, height: 480 });
  const encoder = startEncoder(ingestPort, 60);
  try {
    await eventually(async () => assert.equal(await text(page, '#st-encoder'), 'Connected', encoder.errors()), 20000);
    await eventually(() => assert.ok(shownAfterFailing, 'a failing status reply was shown'), 20000);
    assert.match(shownAfterFailing.banner || '', /^Not reaching the destination.*Connection refused/);
    assert.equal(shownAfterFailing.pill, 'Not reaching the destination');
    assert.equal(shownAfterFailing.headline, 'rgb(239, 68, 68)', 'the headline loss is red, not green');
    assert.doesNotMatch(shownAfterFailing.banner, /localonly|webtestkey/);
    await eventually(async () => assert.match(await text(dock, '#relay-alert'), /^Not reaching the destination.*Connection refused/), 20000);
    await eventually(async () => assert.equal(await text(page, '#st-relay'), 'Reconnecting'), 20000);
    await eventually(async () => assert.match(await text(page, '#st-error'), /^Last relay error: .*Connection refused/), 20000);
    assert.equal(await page.isVisible('#st-error'), true);
    assert.doesNotMatch(await text(page, '#st-error'), /localonly|webtestkey/);
    await eventually(async () => assert.match(await text(page, '#loss-text'), /^[\d,]+ packets? lost \(\d+ dropped, [\d,]+ not forwarded\)/), 20000);
  } finally {
    await encoder.stop();
  }
  await page.unroute('**/api/status');
  await dock.done();
  await page.done();
});

test('encoder connections the ingest closed to make room are shown on the page', async () => {
  const page = await fx.open('/');
  assert.equal(await page.isVisible('#ingest-away-banner'), false);
  // Seventeen connections that send nothing: the sixteen places are full, the idlest gives its place up.
  const held = [];
  for (let i = 0; i < 17; i++) {
    const s = net.connect(ingestPort, '127.0.0.1');
    s.on('error', () => {});
    held.push(s);
  }
  try {
    await eventually(async () => assert.equal(await text(page, '#ingest-away-banner'),
      'Encoder connections turned away: 1 closed, 0 refused (too many connections at once or too much unfinished data).'));
  } finally {
    for (const s of held) s.destroy();
  }
  await page.done();
});

test('a destination changed while the relay retries: the toast says when it applies, the page where each attempt goes', async () => {
  const page = await fx.open('/');
  const encoder = startEncoder(ingestPort, 60);
  try {
    await eventually(async () => assert.equal(await text(page, '#dest-label'), 'Trying to reach', encoder.errors()), 20000);
    const old = await text(page, '#dest-url');
    const changed = `rtmp://127.0.0.1:${await freePort()}/other`;
    await page.click('#tab-custom');
    await page.fill('#custom-server', changed);
    await page.click('#custom-save');
    const toast = page.locator('.toast.success').last();
    await toast.waitFor();
    assert.match(await toast.textContent(), new RegExp(`^Destination saved: ${escape(changed)}\\. It applies `
      + `(at the next attempt, in \\d+ s|from the next attempt; the one under way goes to ${escape(old)})\\.$`));
    // Until that attempt the page names both; from it on, the new one only.
    await eventually(async () => assert.equal(await text(page, '#dest-url'), changed), 30000);
    assert.equal(await page.isVisible('#dest-next'), false);
    await eventually(async () => assert.match(await text(page, '#relay-banner'), new RegExp(`^Not reaching the destination ${escape(changed)}: `)), 30000);
  } finally {
    await encoder.stop();
  }
  await page.done();
});
