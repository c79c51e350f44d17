'use strict';
// Renders web/favicon.svg to favicon.png (64 px) and favicon.ico (16, 32, 48, 64 px) with the
// browser the tests use, then packs the icon with ImageMagick. Run by hand after changing the SVG:
//   node tests/web/tools/make-favicons.js
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launchBrowser } = require('../lib/browser');

const WEB = path.resolve(__dirname, '..', '..', '..', 'web');

(async () => {
  const svg = fs.readFileSync(path.join(WEB, 'favicon.svg'), 'utf8');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-favicon-'));
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    const sizes = [16, 32, 48, 64];
    const files = [];
    for (const size of sizes) {
      await page.setViewportSize({ width: size, height: size });
      await page.setContent(`<html><body style="margin:0;background:transparent">${svg.replace('width="64" height="64"', `width="${size}" height="${size}"`)}</body></html>`);
      const file = path.join(tmp, `icon-${size}.png`);
      await page.screenshot({ path: file, omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
      files.push(file);
    }
    fs.copyFileSync(path.join(tmp, 'icon-64.png'), path.join(WEB, 'favicon.png'));
    execFileSync('/usr/bin/convert', [...files, path.join(WEB, 'favicon.ico')]);
  } finally {
    await browser.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
