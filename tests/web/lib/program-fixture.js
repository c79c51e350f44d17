'use strict';
// The real program with a browser for one test file: every relay session stays on this machine.
const assert = require('node:assert/strict');
const { launchBrowser } = require('./browser');
const { startApp } = require('./app');
const { freePort } = require('./util');

// `options` go to startApp.
async function startProgramFixture(options = {}) {
  const browser = await launchBrowser();
  let app;
  try {
    app = await startApp(options);
    // Both destinations lead to a closed local port.
    const dead = await freePort();
    let r = await app.api('POST', '/api/twitch_server', { server: `127.0.0.1:${dead}` });
    assert.equal(r.status, 200, r.text);
    r = await app.api('POST', '/api/forward_target', {
      use_custom_rtmp: true, custom_server: `rtmp://127.0.0.1:${dead}/live`, custom_stream_key: 'localonly',
    });
    assert.equal(r.status, 200, r.text);
  } catch (e) {
    await browser.close();
    if (app) await app.stop();
    throw e;
  }
  return {
    browser,
    app,
    // A fresh page on the program; page.done() closes it and checks the program and the page.
    async open(route, viewport = { width: 1000, height: 760 }) {
      app.assertAlive();
      const context = await browser.newContext({ viewport });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(app.url + route);
      page.done = async () => {
        app.assertAlive();
        await context.close();
        assert.deepEqual(errors, [], 'no script error on the page');
      };
      return page;
    },
    async close() {
      await browser.close();
      await app.stop();
    },
  };
}

module.exports = { startProgramFixture };
