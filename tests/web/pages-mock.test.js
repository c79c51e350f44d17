'use strict';
// The pages against a stand-in of the service (lib/mock-server.js): what the pages send, what
// they show, and the page bridge of the desktop window faked in the page.
const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('./lib/browser');
const { startMockServer } = require('./lib/mock-server');
const { eventually, fakeBridgeScript } = require('./lib/util');

let browser;
let mock;

before(async () => {
  browser = await launchBrowser();
  mock = await startMockServer();
});
after(async () => {
  if (browser) await browser.close();
  if (mock) await mock.close();
});
beforeEach(() => mock.reset());

// A fresh page; `bridge` installs the fake desktop bridge before any page script runs.
async function open(path, { bridge, viewport = { width: 1000, height: 760 } } = {}) {
  const context = await browser.newContext({ viewport });
  if (bridge) await context.addInitScript(fakeBridgeScript(bridge));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(mock.url + path);
  page.errors = errors;
  page.done = async () => {
    await context.close();
    assert.deepEqual(errors, [], 'no script error on the page');
  };
  return page;
}

// The run's figures and the destination's state as the service's status reply has them.
const figures = {
  scope: 'none', since: null, ended_at: null, received: 0, released: 0, dropped: 0, not_forwarded: 0,
  forwarded: 0, forwarded_bytes: 0, lost: 0, loss_pct: 0.0,
};
const relayIdle = { state: 'idle', error: null, next_attempt_in_s: null, attempts: 0, queued_ms: 0, session_server: null };

const posts = (path) => mock.log.filter((r) => r.method === 'POST' && r.path === path);
const bridgeCalls = (page) => page.evaluate(() => window.__bridgeCalls.map((c) => c.name));

describe('update notice and page bridge', () => {
  test('install and dismiss go through the bridge; showUpdateError shows its text', async () => {
    mock.state.update_available = { version: '3.6.0', release_notes: 'Notes with <b>markup</b>' };
    const page = await open('/', { bridge: { startup: false } });
    const notice = page.locator('#update-notice');
    await notice.waitFor({ state: 'visible' });
    assert.match(await page.textContent('#update-title'), /3\.6\.0/);
    assert.equal(await page.textContent('#update-notes'), 'Notes with <b>markup</b>');
    assert.equal(await page.locator('#update-notes b').count(), 0, 'notes are text, not markup');

    await page.click('#update-install');
    await eventually(async () => assert.deepEqual((await bridgeCalls(page)).filter((n) => n === 'install_update'), ['install_update']));
    assert.equal(await page.isDisabled('#update-install'), true, 'no second install while one runs');

    for (const text of [
      'Echec de verification \u2014 le fichier a ete supprime.',
      'Le telechargement a echoue. Verifie ta connexion.',
      'Une erreur inattendue est survenue.',
    ]) {
      // The program evaluates exactly this form of script in the page.
      await page.evaluate(`showUpdateError(${JSON.stringify(text).replace(/"/g, "'")})`);
      assert.equal(await page.textContent('#update-error'), text);
      assert.equal(await page.isVisible('#update-error'), true);
    }
    assert.equal(await page.isDisabled('#update-install'), false, 'the user may try again');
    assert.equal(await page.textContent('#update-install'), 'Try again');

    await page.click('#update-dismiss');
    await eventually(async () => assert.ok((await bridgeCalls(page)).includes('dismiss_update')));
    assert.equal(await notice.isVisible(), false);
    // The status may still announce it until the program has cleared it: stays hidden.
    await page.waitForTimeout(1300);
    assert.equal(await notice.isVisible(), false);
    // A new announcement after the old one was cleared shows again.
    mock.state.update_available = null;
    await page.waitForTimeout(1300);
    mock.state.update_available = { version: '3.7.0', release_notes: '' };
    await notice.waitFor({ state: 'visible' });
    assert.match(await page.textContent('#update-title'), /3\.7\.0/);
    await page.done();
  });

  test('every install request ends in a visible outcome, and an error can be closed', async () => {
    // The program has nothing to install (a version announced by the update-check route only,
    // or a failed attempt while the start-up check found none), or the call itself fails.
    const cases = [
      { install: false, error: /cannot be installed now.*Restart Tarrowvane/ },
      { install: 'reject', error: /could not be started/ },
    ];
    for (const c of cases) {
      mock.state.update_available = { version: '3.6.0', release_notes: '', failed_attempt: true };
      const page = await open('/', { bridge: { install: c.install } });
      await page.locator('#update-notice').waitFor({ state: 'visible' });
      await page.click('#update-install');
      await page.locator('#update-error').waitFor({ state: 'visible' });
      assert.match(await page.textContent('#update-error'), c.error);
      assert.equal(await page.isDisabled('#update-install'), false, `${c.install}: not left installing`);
      assert.equal(await page.textContent('#update-install'), 'Try again');
      assert.doesNotMatch(await page.textContent('#update-text'), /Downloading/);
      await page.click('#update-error-close');
      assert.equal(await page.isVisible('#update-error'), false);
      assert.equal(await page.isVisible('#update-notice'), true, 'the update itself is still offered');
      await page.done();
    }

    // A failure reported while no update is in view stands alone, and closing it hides the notice.
    mock.state.update_available = null;
    const page = await open('/', { bridge: {} });
    await page.locator('#app-card').waitFor({ state: 'visible' });
    await page.evaluate("showUpdateError('Une erreur inattendue est survenue.')");
    await page.locator('#update-notice').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#update-error'), 'Une erreur inattendue est survenue.');
    for (const id of ['#update-install', '#update-dismiss', '#update-hide']) {
      assert.equal(await page.isVisible(id), false, id);
    }
    await page.click('#update-error-close');
    assert.equal(await page.isVisible('#update-notice'), false);
    await page.waitForTimeout(1300);
    assert.equal(await page.isVisible('#update-notice'), false, 'stays closed across status polls');
    await page.done();
  });

  test('a failed earlier attempt is announced as such', async () => {
    mock.state.update_available = { version: '3.6.0', release_notes: '', failed_attempt: true };
    const page = await open('/', { bridge: {} });
    await page.locator('#update-notice').waitFor({ state: 'visible' });
    assert.match(await page.textContent('#update-title'), /3\.6\.0 did not finish/);
    assert.equal(await page.textContent('#update-install'), 'Try again');
    assert.equal(await page.textContent('#update-dismiss'), 'Dismiss');
    await page.done();
  });

  test('without the bridge: notice without install buttons, no app card, showUpdateError still shows', async () => {
    mock.state.update_available = { version: '3.6.0', release_notes: '' };
    const page = await open('/');
    await page.locator('#update-notice').waitFor({ state: 'visible' });
    assert.equal(await page.isVisible('#update-install'), false);
    assert.equal(await page.isVisible('#update-dismiss'), false);
    assert.match(await page.textContent('#update-text'), /desktop app/);
    assert.equal(await page.isVisible('#app-card'), false);
    await page.click('#update-hide');
    assert.equal(await page.isVisible('#update-notice'), false);
    await page.evaluate(() => window.showUpdateError('<img src=x onerror="window.__pwned=1">'));
    assert.equal(await page.textContent('#update-error'), '<img src=x onerror="window.__pwned=1">');
    assert.equal(await page.locator('#update-notice img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.done();
  });

  test('start with the session: read, switched and re-read through the bridge', async () => {
    const page = await open('/', { bridge: { startup: true, tray: true } });
    await page.locator('#app-card').waitFor({ state: 'visible' });
    await eventually(async () => assert.equal(await page.isChecked('#startup-toggle'), true));
    assert.equal(await page.textContent('#startup-hint'), 'Starts minimised to the tray when you log in.');
    await page.click('label[for="startup-toggle"]');
    await eventually(async () => {
      const calls = await page.evaluate(() => window.__bridgeCalls);
      const set = calls.find((c) => c.name === 'set_startup_enabled');
      assert.deepEqual(set && set.args, [false]);
      assert.equal(calls[calls.length - 1].name, 'get_startup_enabled', 'the real state is read back');
    });
    assert.equal(await page.isChecked('#startup-toggle'), false);
    await page.done();

    // No tray: the program starts as a minimised window, and the card says so.
    const failing = await open('/', { bridge: { startup: false, failSet: true } });
    await failing.locator('#app-card').waitFor({ state: 'visible' });
    assert.equal(await failing.textContent('#startup-hint'), 'Starts as a minimised window when you log in (no system tray was found).');
    await eventually(async () => assert.equal(await failing.isDisabled('#startup-toggle'), false));
    await failing.click('label[for="startup-toggle"]');
    await failing.locator('.toast.error').waitFor();
    assert.equal(await failing.isChecked('#startup-toggle'), false, 'a failed call leaves the switch off');
    await failing.done();
  });

  test('quit asks for a second click, then calls request_quit', async () => {
    const page = await open('/', { bridge: {} });
    await page.locator('#app-card').waitFor({ state: 'visible' });
    await page.click('#quit-btn');
    assert.equal((await bridgeCalls(page)).includes('request_quit'), false);
    await page.click('#quit-btn');
    await eventually(async () => assert.ok((await bridgeCalls(page)).includes('request_quit')));
    await page.done();
  });
});

describe('control page', () => {
  test('stream keys are only shown masked and never pre-filled', async () => {
    Object.assign(mock.state, {
      stream_key: 'live_123456_SECRETdirect',
      custom_key: 'customSECRET9876',
      custom_server: 'rtmp://127.0.0.1:1/live',
      custom_keys: { 0: 'perStreamSECRET0', 1: 'perStreamSECRET1' },
    });
    const page = await open('/');
    await eventually(async () => assert.match(await page.textContent('#key-state'), /\*\*\*rect/));
    await page.click('#tab-custom');
    await eventually(async () => assert.equal(await page.locator('#keys-list input').count(), 2));
    assert.match(await page.textContent('#custom-key-state'), /\*\*\*9876/);
    const html = await page.content();
    assert.equal(/SECRET/.test(html), false, 'no clear key anywhere in the page');
    const keyInputs = page.locator('#key-input, #custom-key, #keys-list input');
    for (let i = 0; i < (await keyInputs.count()); i++) {
      const input = keyInputs.nth(i);
      assert.equal(await input.getAttribute('type'), 'password');
      assert.equal(await input.inputValue(), '');
    }

    // Saving the list without re-entering a saved key would drop it: refused in the page.
    await page.click('#keys-save');
    await page.locator('.toast.error').first().waitFor();
    assert.equal(posts('/api/stream_keys').length, 0);
    await page.fill('#keys-list input >> nth=0', '  newKeyZero  ');
    await page.click('#keys-list button[aria-label="Remove Stream 2"]');
    await page.click('#keys-save');
    await eventually(() => assert.deepEqual(posts('/api/stream_keys').map((r) => r.body), [{ stream_keys: { 0: 'newKeyZero' } }]));
    await page.done();
  });

  test('destination: direct key, custom server and key, back to direct keeping the custom server', async () => {
    const page = await open('/');
    await page.locator('#tab-direct[aria-checked="true"]').waitFor();
    await page.fill('#key-input', 'abcdefgh');
    await page.click('#key-form button[type="submit"]');
    await eventually(() => assert.deepEqual(posts('/api/stream_key').map((r) => r.body), [{ stream_key: 'abcdefgh' }]));
    // The direct key lives in memory only: never called saved.
    await eventually(async () => assert.equal(await page.textContent('#key-state'), 'in memory only ***efgh'));
    assert.equal(await page.locator('.toast.success').first().textContent(), 'Stream key set, kept in memory only');
    assert.equal(await page.inputValue('#key-input'), '', 'the field is emptied after saving');

    await page.click('#tab-custom');
    await page.fill('#custom-server', 'rtmp://127.0.0.1:19350/live');
    await page.click('#custom-save');
    await page.locator('.toast.error').waitFor();
    assert.equal(posts('/api/forward_target').length, 0, 'no key yet: refused before sending');
    await page.fill('#custom-key', 'customkey1');
    await page.click('#custom-save');
    await eventually(() => assert.deepEqual(posts('/api/forward_target').map((r) => r.body), [
      { use_custom_rtmp: true, custom_server: 'rtmp://127.0.0.1:19350/live', custom_stream_key: 'customkey1' },
    ]));
    await eventually(async () => assert.equal(await page.textContent('#dest-url'), 'rtmp://127.0.0.1:19350/live'));
    await page.locator('#tab-custom .active-mark').waitFor({ state: 'visible' });

    await page.click('#tab-direct');
    await page.click('#use-direct');
    await eventually(() => assert.deepEqual(posts('/api/forward_target')[1].body, { use_custom_rtmp: false, custom_server: 'rtmp://127.0.0.1:19350/live' }));
    assert.equal(mock.state.custom_server, 'rtmp://127.0.0.1:19350/live');
    await page.locator('#tab-direct .active-mark').waitFor({ state: 'visible' });

    await page.fill('#ingest-input', 'ingest.example');
    await page.click('#ingest-form button[type="submit"]');
    await eventually(async () => assert.equal(await page.textContent('#ingest-effective'), 'rtmp://ingest.example/app'));
    await page.done();
  });

  test('delay: checked in the page, sent as whole milliseconds; presets, skip, stop with confirmation', async () => {
    const page = await open('/');
    for (const [value, message] of [['-5', /negative/], ['1.5', /whole/], ['86400001', /24 hours/], ['', /milliseconds/]]) {
      await page.fill('#delay-input', value);
      await page.click('#delay-set');
      assert.match(await page.textContent('#delay-error'), message);
    }
    assert.equal(posts('/api/set_delay').length, 0);
    await page.fill('#delay-input', '2500');
    await page.press('#delay-input', 'Enter');
    await page.click('#presets button[data-ms="30000"]');
    await eventually(() => assert.deepEqual(posts('/api/set_delay').map((r) => r.body), [{ delay_ms: 2500 }, { delay_ms: 30000 }]));
    await eventually(async () => assert.equal(await page.textContent('#delay-target'), '30 s'));
    await page.click('#skip-live');
    await eventually(() => assert.equal(posts('/api/skip_to_live').length, 1));
    await eventually(async () => assert.equal(await page.textContent('#delay-target'), '0 s'));

    await page.click('#processing-btn');
    assert.equal(posts('/api/stop').length, 0, 'the first click only arms the button');
    await page.click('#processing-btn');
    await eventually(() => assert.equal(posts('/api/stop').length, 1));
    await eventually(async () => assert.equal(await page.textContent('#processing-btn'), 'Start processing'));
    await page.click('#processing-btn');
    await eventually(() => assert.equal(posts('/api/start').length, 1));

    // A refusal from the service is shown as it comes.
    mock.state.fail['/api/set_delay'] = [400, 'delay_ms must be a number'];
    await page.click('#presets button[data-ms="5000"]');
    await eventually(async () => assert.equal(await page.textContent('.toast.error'), 'delay_ms must be a number'));
    await page.done();
  });

  test('status figures and relay state are shown', async () => {
    Object.assign(mock.state, { connected: true, delay_ms: 10000, mode: 'delayed' });
    mock.state.extra_status = {
      packets_received: 1234567, packets_sent: 1200000, packets_dropped: 10, packets_lost_total: 60,
      forward_gap_packets: 50, packet_loss_pct: 6.2, current_delay_ms: 9800, buffer_duration_ms: 9950,
      is_forwarding: true, is_reconnecting: false, reconnect_attempts: 3, last_connection_error: 'Connection refused',
      forward_packets_sent: 1199950, forward_bytes_sent: 52000000, active_streams: 2, start_time: 1700000000,
      figures: { ...figures, scope: 'live', since: 1700000000 },
      relay: { ...relayIdle, state: 'forwarding', session_server: 'rtmp://127.0.0.1:1935/live' },
    };
    const page = await open('/');
    await eventually(async () => assert.equal(await page.textContent('#st-relay'), 'Forwarding'));
    const text = async (id) => page.textContent(id);
    assert.equal(await text('#mode-text'), 'Delayed · 10 s');
    assert.equal(await text('#st-reconnects'), '3');
    assert.equal(await text('#st-received'), '1,234,567');
    assert.equal(await text('#st-lost'), '60');
    assert.equal(await text('#st-applied'), '9.8 s');
    assert.equal(await text('#loss-value'), '6.2 %');
    assert.equal(await page.getAttribute('#loss', 'data-level'), 'bad');
    assert.equal(await text('#st-error'), 'Last relay error: Connection refused');
    assert.equal(await text('#st-streams'), '2');
    await page.done();
  });

  test('onboarding card until acknowledged', async () => {
    const page = await open('/');
    await page.locator('#onboarding').waitFor({ state: 'visible' });
    await page.click('#onboarding-done');
    await eventually(() => assert.deepEqual(posts('/api/onboarding').map((r) => r.body), [{ twitter_prompt_seen: true }]));
    // The card hides once the reply is in, which may be a moment after the request was seen.
    await page.locator('#onboarding').waitFor({ state: 'hidden' });
    await page.reload();
    await page.waitForTimeout(500);
    assert.equal(await page.isVisible('#onboarding'), false);
    await page.done();
  });

  test('overlay editor saves all fifteen settings and previews them', async () => {
    const page = await open('/');
    await eventually(async () => assert.equal(await page.inputValue('#ov-label-live'), 'EN DIRECT'));
    await page.selectOption('#ov-position', 'bottom-left');
    await page.fill('#ov-label-live', 'LIVE NOW');
    await page.fill('#ov-accent-live', '#ff0000');
    await page.click('label[for="ov-pulse"]');
    const chip = page.locator('#overlay-preview .tv-chip[data-mode="live"]');
    assert.equal(await chip.locator('.tv-label').textContent(), 'LIVE NOW');
    await page.click('#overlay-save');
    await eventually(() => assert.equal(posts('/api/overlay_settings').length, 1));
    const body = posts('/api/overlay_settings')[0].body;
    assert.deepEqual(Object.keys(body).sort(), Object.keys(mock.state.overlay).sort());
    assert.equal(body.position, 'bottom-left');
    assert.equal(body.label_live, 'LIVE NOW');
    assert.equal(body.accent_live, '#ff0000');
    assert.equal(body.pulse_animation, false);
    assert.equal(body.label_building, 'AJOUT D\u00C9LAI...');
    assert.equal(body.label_delayed, '\u2212{seconds}s D\u00C9LAI');
    assert.equal(body.bg_opacity, 0.75);
    await page.done();
  });
});

// What a page shows, checked against a table: `'#id'` is the element's text (and it is visible),
// null that the element is hidden, `'#id@attr'` an attribute, `'#id:color'` the computed colour.
async function expectShown(page, want, label) {
  for (const [key, value] of Object.entries(want)) {
    const [, sel, kind, name] = key.match(/^([^@:]+)(?:([@:])(.+))?$/);
    if (value === null) {
      assert.equal(await page.isVisible(sel), false, `${label}: ${sel} hidden`);
    } else if (kind === '@') {
      assert.equal(await page.getAttribute(sel, name), value, `${label}: ${key}`);
    } else if (kind === ':') {
      assert.equal(await page.$eval(sel, (el, n) => getComputedStyle(el)[n], name), value, `${label}: ${key}`);
    } else {
      assert.equal(await page.textContent(sel), value, `${label}: ${sel}`);
      assert.equal(await page.isVisible(sel), true, `${label}: ${sel} visible`);
    }
  }
}

const RED = 'rgb(239, 68, 68)';
const AMBER = 'rgb(245, 158, 11)';
const GREEN = 'rgb(34, 197, 94)';
const SESSION = 'rtmp://127.0.0.1:19350/live';

describe('the destination and the figures of the stream', () => {
  test('failing, slow, recovered, ended and no stream yet: control page and dock say the same', async () => {
    const live = { scope: 'live', since: 1700000000 };
    const cases = [
      {
        name: 'failing at 0.0 %, with the reason and the next attempt',
        connected: true,
        status: {
          packets_received: 900, packets_sent: 880, packet_loss_pct: 0.0, start_time: 1700000000, uptime_seconds: 75,
          is_reconnecting: true, reconnect_attempts: 4, figures: { ...figures, ...live },
          relay: { state: 'failing', error: 'Connection refused', next_attempt_in_s: 3.2, attempts: 4, queued_ms: 2500, session_server: SESSION },
        },
        page: {
          '#relay-banner': `Not reaching the destination ${SESSION}: Connection refused. Next attempt in 4 s.`,
          '#relay-banner@class': 'banner banner-error',
          '#mode-text': 'Not reaching the destination', '.topbar .pill-dot:background-color': RED,
          '#loss-title': 'Not reaching the destination', '#loss-value': '0.0 %', '#loss-value:color': RED,
          '#loss-text': 'No packet lost yet; 2.5 s of media waiting', '#st-relay': 'Reconnecting', '#st-uptime': '1:15',
        },
        dock: {
          '#relay-alert': `Not reaching the destination ${SESSION}: Connection refused. Next attempt in 4 s.`,
          '#mode-text': 'Destination failing', '#mode-pill .pill-dot:background-color': RED, '#st-relay': 'Failing', '#st-relay:color': RED,
          '#st-loss': '0.0 %', '#st-loss:color': RED,
        },
      },
      {
        name: 'failing while an attempt is under way, with no reason yet',
        connected: true,
        status: {
          packets_lost_total: 30, packets_dropped: 0, forward_gap_packets: 0, packet_loss_pct: 3.0, start_time: 1700000000,
          figures: { ...figures, ...live, not_forwarded: 30, lost: 30 },
          relay: { state: 'failing', error: null, next_attempt_in_s: 0, attempts: 5, queued_ms: 0, session_server: SESSION },
        },
        page: {
          '#relay-banner': `Not reaching the destination ${SESSION}. Trying again now.`,
          '#loss-value:color': RED, '#loss-text': '30 packets lost (0 dropped, 30 not forwarded)',
        },
        dock: { '#relay-alert': `Not reaching the destination ${SESSION}. Trying again now.` },
      },
      {
        name: 'slow: the media waiting, in amber',
        connected: true,
        status: {
          packet_loss_pct: 0.0, start_time: 1700000000, is_forwarding: true, figures: { ...figures, ...live },
          relay: { state: 'slow', error: null, next_attempt_in_s: null, attempts: 0, queued_ms: 3500, session_server: SESSION },
        },
        page: {
          '#relay-banner': 'The destination is falling behind: 3.5 s of media waiting.',
          '#relay-banner@class': 'banner banner-warn',
          '#mode-text': 'Destination falling behind', '.topbar .pill-dot:background-color': AMBER,
          '#loss-title': 'Destination falling behind', '#loss-value:color': AMBER, '#st-relay': 'Falling behind',
        },
        dock: {
          '#relay-alert': 'The destination is falling behind: 3.5 s of media waiting.', '#mode-text': 'Destination behind',
          '#st-relay': 'Behind', '#st-loss:color': AMBER,
        },
      },
      {
        // The session opens once the encoder gives its video's size: an audio-only encoder is
        // told why nothing goes out, not left "connecting".
        name: 'waiting for video: the reason, in amber',
        connected: true,
        status: {
          packets_received: 500, packets_lost_total: 499, packet_loss_pct: 99.8, start_time: 1700000000,
          figures: { ...figures, ...live, not_forwarded: 499, lost: 499 },
          relay: { ...relayIdle, state: 'connecting', reason: 'The encoder sends no video; the session opens when it publishes video' },
        },
        page: {
          '#relay-banner': 'The encoder sends no video; the session opens when it publishes video.',
          '#relay-banner@class': 'banner banner-warn',
          '#mode-text': 'Waiting for video', '.topbar .pill-dot:background-color': AMBER, '#st-relay': 'Waiting for video',
        },
        dock: {
          '#relay-alert': 'The encoder sends no video; the session opens when it publishes video.', '#mode-text': 'No video',
          '#st-relay': 'No video', '#st-loss:color': RED,
        },
      },
      {
        name: 'recovered: the alerts go, the loss of the run is green again',
        connected: true,
        status: {
          packets_received: 2000, packets_sent: 1990, packet_loss_pct: 0.0, start_time: 1700000000, uptime_seconds: 130,
          is_forwarding: true, figures: { ...figures, ...live },
          relay: { ...relayIdle, state: 'forwarding', session_server: SESSION },
        },
        page: {
          '#relay-banner': null, '#mode-text': 'Live', '.topbar .pill-dot:background-color': GREEN,
          '#loss-title': 'Packet loss', '#loss-value': '0.0 %', '#loss-value:color': GREEN, '#loss-text': 'No packet lost',
          '#figures-title': 'This stream', '#st-relay': 'Forwarding', '#st-received': '2,000', '#st-uptime': '2:10',
        },
        dock: { '#relay-alert': null, '#mode-text': 'Live', '#st-relay': 'Sending', '#st-loss': '0.0 %', '#st-loss:color': GREEN },
      },
      {
        // The breakdown adds up: lost = dropped + not forwarded (held frames and the gap on the path).
        name: 'ended: the last stream\'s figures, its uptime stopped',
        connected: false,
        status: {
          packets_received: 5000, packets_sent: 4880, packets_dropped: 20, packets_lost_total: 120, forward_gap_packets: 30,
          packet_loss_pct: 2.4, start_time: 1700000000, uptime_seconds: 3723, bytes_received: 34000000,
          figures: {
            ...figures, scope: 'ended', since: 1700000000, ended_at: 1700003723, dropped: 20, not_forwarded: 70, lost: 90,
            forwarded: 4850, forwarded_bytes: 2500000,
          },
        },
        page: {
          '#relay-banner': null, '#figures-title': 'Last stream', '#loss-title': 'Last stream: packet loss',
          '#loss-value': '2.4 %', '#loss-text': '120 packets lost (20 dropped, 100 not forwarded)',
          '#st-uptime': '1:02:03 (ended)', '#st-encoder': 'Waiting', '#st-received': '5,000', '#st-sent': '4,880',
          '#st-forwarded': '4,850 · 2.5 MB', '#st-bytes': '34 MB',
        },
        dock: { '#st-loss-label': 'Last stream loss', '#st-loss': '2.4 %', '#st-uptime': '1:02:03 (ended)', '#st-relay': 'Idle' },
      },
      {
        name: 'a loss too small for one decimal, after the stream ended',
        connected: false,
        status: {
          packets_received: 40000, packets_lost_total: 1, packets_dropped: 0, packet_loss_pct: 0.0, start_time: 1700000000,
          figures: { ...figures, scope: 'ended', since: 1700000000, ended_at: 1700000100, not_forwarded: 1, lost: 1 },
        },
        page: { '#loss-value': '< 0.1 %', '#loss-text': '1 packet lost (0 dropped, 1 not forwarded)' },
        dock: { '#st-loss': '< 0.1 %' },
      },
      {
        name: 'no stream yet: no figure claims anything',
        connected: false,
        status: { start_time: null, uptime_seconds: 0 },
        page: {
          '#loss-value': '—', '#loss-text': 'No stream yet', '#loss@data-level': 'none', '#st-received': '—',
          '#st-lost': '—', '#st-uptime': '—', '#st-bytes': '—', '#figures-scope': 'No stream since Tarrowvane started.',
        },
        dock: { '#st-loss': '—', '#st-uptime': '—', '#st-loss-label': 'Loss' },
      },
      {
        // Nothing listens for the encoder (stopped, or its port could not be opened).
        name: 'processing stopped: both pages say so',
        connected: false,
        status: { is_running: false, start_time: null, uptime_seconds: 0 },
        page: { '#st-encoder': 'Stopped', '#running-tag': 'Stopped' },
        dock: { '#st-encoder': 'Stopped' },
      },
    ];
    const page = await open('/');
    const dock = await open('/dock', { viewport: { width: 320, height: 480 } });
    for (const c of cases) {
      mock.state.connected = c.connected;
      mock.state.extra_status = c.status;
      await eventually(() => expectShown(page, c.page, `page, ${c.name}`), 5000);
      await eventually(() => expectShown(dock, c.dock, `dock, ${c.name}`), 5000);
    }
    // The failing alert is at the top of the page, above the fold.
    mock.state.connected = true;
    mock.state.extra_status = cases[0].status;
    await page.locator('#relay-banner').waitFor({ state: 'visible' });
    const box = await page.locator('#relay-banner').boundingBox();
    assert.ok(box.y < 120, `banner near the top, got y=${box.y}`);
    await page.done();
    await dock.done();
  });

  test('a destination saved while a stream runs: the toast and "Sending to" say where each session goes', async () => {
    const NEW = 'rtmp://127.0.0.1:19351/next';
    const cases = [
      {
        name: 'a session open',
        connected: true,
        relay: { ...relayIdle, state: 'forwarding', session_server: SESSION },
        toast: `Destination saved: ${NEW}. It applies when the stream next connects; the stream under way keeps going to ${SESSION}.`,
        shown: { '#dest-label': 'Sending to', '#dest-url': SESSION, '#dest-next-url': NEW, '#st-destination': `${SESSION} (next session: ${NEW})` },
      },
      {
        name: 'a session retried',
        connected: true,
        relay: { state: 'failing', error: 'Connection refused', next_attempt_in_s: 5.5, attempts: 2, queued_ms: 0, session_server: SESSION },
        toast: `Destination saved: ${NEW}. It applies at the next attempt, in 6 s.`,
        shown: { '#dest-label': 'Trying to reach', '#dest-url': SESSION, '#dest-next-url': NEW },
      },
      {
        name: 'an encoder publishing with no session',
        connected: true,
        relay: { ...relayIdle, state: 'no_destination' },
        toast: `Now sending to ${NEW}`,
        shown: { '#dest-label': 'Streams go to', '#dest-url': NEW, '#dest-next': null, '#st-destination': NEW },
      },
      {
        name: 'no stream',
        connected: false,
        relay: relayIdle,
        toast: `Destination saved: the next stream goes to ${NEW}`,
        shown: { '#dest-url': NEW, '#dest-next': null },
      },
      {
        // In direct mode the ingest server is the destination.
        name: 'the ingest server, a session open',
        direct: true,
        connected: true,
        relay: { ...relayIdle, state: 'forwarding', session_server: 'rtmp://live.twitch.tv/app' },
        toast: 'Ingest server saved: rtmp://ingest.example/app. It applies when the stream next connects; the stream under way keeps going to rtmp://live.twitch.tv/app.',
        shown: { '#dest-url': 'rtmp://live.twitch.tv/app', '#dest-next-url': 'rtmp://ingest.example/app' },
      },
    ];
    for (const c of cases) {
      mock.reset();
      Object.assign(mock.state, {
        connected: c.connected, use_custom_rtmp: !c.direct, custom_server: SESSION, custom_key: 'savedkey1', extra_status: { relay: c.relay },
      });
      const page = await open('/');
      if (c.direct) {
        await page.locator('#tab-direct[aria-checked="true"]').waitFor();
        await page.fill('#ingest-input', 'ingest.example');
        await page.click('#ingest-form button[type="submit"]');
      } else {
        await page.locator('#tab-custom[aria-checked="true"]').waitFor();
        await page.fill('#custom-server', NEW);
        await page.click('#custom-save');
      }
      await eventually(async () => assert.equal(await page.locator('.toast.success').last().textContent(), c.toast, c.name), 5000);
      await eventually(() => expectShown(page, c.shown, c.name), 5000);
      await page.done();
    }
  });
});

describe('overlay page', () => {
  const accentOf = (page) => page.$eval('.tv-chip', (el) => getComputedStyle(el.querySelector('.tv-dot')).backgroundColor);

  test('each mode with its label, accent and the delay in seconds', async () => {
    const page = await open('/stream', { viewport: { width: 800, height: 450 } });
    const cases = [
      ['disconnected', 0, 'OFFLINE', 'rgb(113, 113, 122)'],
      ['live', 0, 'EN DIRECT', 'rgb(34, 197, 94)'],
      ['building_delay', 7500, 'AJOUT D\u00C9LAI...', 'rgb(234, 179, 8)'],
      ['delayed', 7500, '\u22127.5s D\u00C9LAI', 'rgb(99, 102, 241)'],
      ['delayed', 90000, '\u221290s D\u00C9LAI', 'rgb(99, 102, 241)'],
    ];
    for (const [mode, delay, label, accent] of cases) {
      mock.state.overlay_mode = mode;
      mock.state.delay_ms = delay;
      await page.locator(`.tv-chip[data-mode="${mode}"]`).waitFor();
      await eventually(async () => assert.equal(await page.textContent('.tv-label'), label));
      assert.equal(await accentOf(page), accent, mode);
      assert.equal(await page.isVisible('#stage'), true);
    }
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgba(0, 0, 0, 0)', 'transparent page');
    await page.done();
  });

  test('stored values are checked before use: labels stay text, bad colours and numbers fall back or are clamped', async () => {
    Object.assign(mock.state.overlay, {
      label_live: '<img src=x onerror="window.__pwned=1">{seconds}',
      accent_live: 'red;background:url(http://127.0.0.1:9/x)',
      bg_opacity: 7,
      blur_intensity: -20,
      border_radius: 'x',
      position: 'middle; display:none',
      size: null,
      show_dot: 'yes',
    });
    mock.state.overlay_mode = 'live';
    const page = await open('/stream');
    await page.locator('.tv-chip[data-mode="live"]').waitFor();
    await eventually(async () => assert.equal(await page.textContent('.tv-label'), '<img src=x onerror="window.__pwned=1">0'));
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await accentOf(page), 'rgb(34, 197, 94)', 'default accent');
    const style = await page.$eval('.tv-chip', (el) => ({
      bg: el.style.getPropertyValue('--tv-bg'), blur: el.style.getPropertyValue('--tv-blur'),
      radius: el.style.getPropertyValue('--tv-radius'), size: el.dataset.size,
    }));
    assert.deepEqual(style, { bg: 'rgba(12, 13, 18, 1)', blur: '0px', radius: '8px', size: 'medium' });
    assert.equal(await page.getAttribute('#stage', 'data-position'), 'top-right');
    assert.equal(await page.isVisible('.tv-dot'), true);
    await page.done();
  });

  test('settings: position, size, visibility, dot, animations, #rgb colours', async () => {
    Object.assign(mock.state.overlay, {
      position: 'bottom-left', size: 'large', visibility: 'delayed', show_dot: false,
      accent_delayed: '#0f0', pulse_animation: false, entrance_animation: false, border_radius: 20,
      label_delayed: 'DELAY {seconds}',
    });
    Object.assign(mock.state, { overlay_mode: 'live', delay_ms: 0 });
    const page = await open('/stream', { viewport: { width: 800, height: 450 } });
    await page.locator('.tv-chip[data-mode="live"]').waitFor({ state: 'attached' });
    assert.equal(await page.isVisible('#stage'), false, 'hidden while live with visibility "delayed"');
    Object.assign(mock.state, { overlay_mode: 'delayed', delay_ms: 12000 });
    await page.locator('#stage').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('.tv-label'), 'DELAY 12');
    const box = await page.locator('.tv-chip').boundingBox();
    assert.ok(box.x < 100 && box.y > 300, `bottom left, got ${JSON.stringify(box)}`);
    assert.equal(await page.isVisible('.tv-dot'), false);
    const chip = await page.$eval('.tv-chip', (el) => ({
      font: getComputedStyle(el).fontSize, radius: getComputedStyle(el).borderTopLeftRadius,
      pulse: el.classList.contains('tv-pulse'), accent: el.style.getPropertyValue('--tv-accent'),
    }));
    assert.deepEqual(chip, { font: '28px', radius: '20px', pulse: false, accent: '#0f0' });
    assert.equal(await page.$eval('#stage', (el) => el.classList.contains('enter')), false);
    await page.done();
  });
});

// Elements of `selector` whose text is cut (wider than their box), with their text.
const cutTexts = (page, selector) => page.$$eval(selector, (els) => els
  .filter((el) => el.scrollWidth > el.clientWidth)
  .map((el) => `${el.id || el.tagName}: ${el.textContent}`));

describe('no text cut', () => {
  test('a 250 px dock and the Status card show whole figures and destinations', async () => {
    const LONG = 'rtmp://ingest-a-rather-long-host-name.example.com:1935/live-application';
    const NEXT = 'rtmp://another-long-destination-host.example.net:19350/app';
    Object.assign(mock.state, { connected: false, delay_ms: 90500 });
    mock.state.extra_status = {
      packets_received: 123456789, packets_lost_total: 1, packet_loss_pct: 0.0, current_delay_ms: 90500,
      buffer_duration_ms: 90500, start_time: 1700000000, uptime_seconds: 4020 + 36000,
      forward_server: NEXT,
      figures: { ...figures, scope: 'ended', since: 1700000000, ended_at: 1700040020, not_forwarded: 1, lost: 1 },
      relay: { ...relayIdle, state: 'no_destination', session_server: LONG },
    };
    const dock = await open('/dock', { viewport: { width: 250, height: 520 } });
    await eventually(async () => assert.equal(await dock.textContent('#st-uptime'), '11:07:00 (ended)'));
    assert.deepEqual(await cutTexts(dock, '.dock-stats dd, .dock-stats dt, #mode-text, #delay-target'), []);
    assert.ok(await dock.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth),
      'the dock does not scroll sideways');
    await dock.done();

    const page = await open('/');
    await eventually(async () => assert.equal(await page.textContent('#st-destination'), `${LONG} (next session: ${NEXT})`));
    assert.deepEqual(await cutTexts(page, '.stat dd, .stat dt'), []);
    await page.done();
  });
});

describe('dock page', () => {
  test('delay, presets, skip to live and status', async () => {
    Object.assign(mock.state, { connected: true });
    const page = await open('/dock', { viewport: { width: 320, height: 480 } });
    await eventually(async () => assert.equal(await page.textContent('#st-encoder'), 'Connected'));
    await page.fill('#delay-input', '4000');
    await page.click('#delay-set');
    await eventually(async () => assert.equal(await page.textContent('#delay-target'), '4 s'));
    await page.click('#presets button[data-ms="60000"]');
    await eventually(async () => assert.equal(await page.textContent('#delay-target'), '1 min'));
    await page.click('#skip-live');
    await eventually(async () => assert.equal(await page.textContent('#mode-text'), 'Live'));
    assert.deepEqual(posts('/api/set_delay').map((r) => r.body), [{ delay_ms: 4000 }, { delay_ms: 60000 }]);
    assert.equal(posts('/api/skip_to_live').length, 1);
    await page.fill('#delay-input', '-1');
    await page.click('#delay-set');
    assert.equal(await page.isVisible('#dock-msg'), true);
    assert.equal(posts('/api/set_delay').length, 2);
    await page.done();
  });
});
