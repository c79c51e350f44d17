'use strict';
// Launches Debian's Chromium, headless, through playwright-core (which never downloads a browser).
const fs = require('node:fs');

const CHROMIUM = process.env.TV_CHROMIUM || '/usr/bin/chromium';

const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

let playwright;
function loadPlaywright() {
  if (playwright) return playwright;
  try {
    playwright = require('playwright-core');
  } catch (e) {
    throw new Error('playwright-core is not installed: run scripts/install-deps.sh (npm install in tests/web)');
  }
  return playwright;
}

// playwright gives every launch a fresh, temporary --user-data-dir and removes it on close.
async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`Chromium not found at ${CHROMIUM}: install the Debian package "chromium" (scripts/install-deps.sh)`);
  }
  const { chromium } = loadPlaywright();
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS, timeout: 60000 });
}

module.exports = { launchBrowser, CHROMIUM };
