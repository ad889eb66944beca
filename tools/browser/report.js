// Opens a case report in headless Chromium, saves a full-page screenshot and
// prints the rendered page as JSON: its text and the images that loaded.
// Usage: node report.js CHROMIUM REPORT.html SCREENSHOT.png
'use strict';
const { launch } = require('./browser');
const { pathToFileURL } = require('url');

(async () => {
  const [chromium, report, screenshot] = process.argv.slice(2);
  const { browser, close } = await launch(chromium);
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    await page.goto(pathToFileURL(report).href, { waitUntil: 'load' });
    await page.screenshot({ path: screenshot, fullPage: true });
    const result = await page.evaluate(() => ({
      text: document.body.innerText,
      lr: document.getElementById('log10-lr').innerText,
      images: Array.from(document.images).map(i => ({
        width: i.naturalWidth, height: i.naturalHeight, complete: i.complete })),
    }));
    process.stdout.write(JSON.stringify(result));
  } finally {
    await close();
  }
})().catch(e => { console.error(e); process.exit(1); });
