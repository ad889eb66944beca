// Starts headless Chromium for the tests: the executable from
// KESTROVA_CHROMIUM or the command line, a fresh profile directory, no
// network services of its own, and --no-sandbox only when running as root
// (Chromium's sandbox cannot start as root).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

async function launch(executablePath) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrova-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath, headless: true, args,
    ignoreDefaultArgs: ['--headless=new', '--user-data-dir'], timeout: 60000 });
  const close = async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { browser, close };
}

module.exports = { launch };
