// Two users of one application: the first uploads a profile export whose
// reading is held (the application started with a read delay), the second,
// in a browser context of its own, loads the shipped example and fits it
// meanwhile. Prints, as JSON, what each saw and whether the first user's
// file was still being read when the second user's LR appeared; saves a
// screenshot of each user's page.
// The first user tries a file over the upload limit first.
// Usage: node slow.js CHROMIUM URL PEAKS TOO_BIG OUTDIR
'use strict';
const path = require('path');
const { launch } = require('./browser');
const { TIMEOUT, openApp, loadCase, text, upload, options, fitAndRead } = require('./shiny');

async function open(browser, url) {
  return openApp(await browser.createBrowserContext(), url);
}

const reading = page => page.evaluate(() => !!document.getElementById('data-reading'));

(async () => {
  const [chromium, url, peaks, tooBig, outdir] = process.argv.slice(2);
  const { browser, close } = await launch(chromium);
  const result = {};
  let first, second;
  const shot = (page, name) => page.screenshot({ path: path.join(outdir, `slow-${name}.png`),
    fullPage: true });
  try {
    first = await open(browser, url);
    second = await open(browser, url);

    await first.click('input[name="data-source"][value="files"]');
    await first.waitForSelector('#data-peaks', { visible: false, timeout: TIMEOUT });
    result.limit_label = await text(first, 'label[for="data-peaks"]');
    await (await first.$('#data-peaks')).uploadFile(tooBig);
    await first.waitForFunction(() => /exceeded/.test(
      (document.querySelector('#data-peaks_progress .progress-bar') || {}).innerText || ''),
      { timeout: TIMEOUT });
    result.too_big = await text(first, '#data-peaks_progress .progress-bar');
    // The bar widens to its whole width (a CSS transition) before the shot.
    await first.waitForFunction(() => {
      const bar = document.querySelector('#data-peaks_progress .progress-bar');
      return bar.getBoundingClientRect().width >= bar.parentElement.getBoundingClientRect().width - 1;
    }, { timeout: TIMEOUT });
    await shot(first, 'too-big');
    await upload(first, 'data-peaks', peaks);
    const t0 = Date.now();
    result.first_reading = await text(first, '#data-reading');

    result.second_loaded = await loadCase(second, 'MC15');
    const got = await fitAndRead(second);
    result.second_fit = got.fit;
    result.second_lr = got.lr;
    result.second_done_after = (Date.now() - t0) / 1000;
    result.first_still_reading = await reading(first);
    result.first_reading_then = await text(first, '#data-reading').catch(() => null);
    await shot(first, 'first-reading');
    await shot(second, 'second-results');

    // The first user's read ends in its own time and offers the samples.
    await first.waitForFunction(() => !document.getElementById('data-reading'),
      { timeout: 300000 });
    result.first_read_after = (Date.now() - t0) / 1000;
    result.first_samples = (await options(first, 'data-sample')).map(o => o.value);
    await shot(first, 'first-read');
  } catch (e) {
    result.error = String(e && e.stack || e);
    for (const [p, n] of [[first, 'first-failure'], [second, 'second-failure']])
      if (p) await shot(p, n).catch(() => {});
  } finally {
    await close();
  }
  process.stdout.write(JSON.stringify(result));
})().catch(e => { console.error(e); process.exit(1); });
