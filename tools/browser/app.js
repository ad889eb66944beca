// Drives the application in headless Chromium as a caseworker would:
// uploads a malformed profile file and reads the message shown, then loads
// the shipped example, fits Hp and Hd and reads the LR from the page. Saves
// a screenshot of each screen and prints what it read as JSON.
// Usage: node app.js CHROMIUM URL BAD_PEAKS REFS FREQS OUTDIR
'use strict';

const { TIMEOUT, drive, press, tab, text, idle, upload: uploadTo, downloadReport } = require('./shiny');

const [chromium, url, badPeaks, refs, freqs, outdir] = process.argv.slice(2);

drive(chromium, url, outdir, 'app', async (page, shot, result) => {

  // A malformed profile export: the page says what is wrong.
  await page.click('input[name="data-source"][value="files"]');
  await page.waitForSelector('#data-peaks', { visible: false, timeout: TIMEOUT });
  const upload = (id, file) => uploadTo(page, id, file);
  await upload('data-peaks', badPeaks);
  // Read in the background as soon as it is uploaded.
  result.bad_upload_message = await text(page, '#data-peaks_error');
  await upload('data-refs', refs);
  await upload('data-freqs', freqs);
  await page.waitForFunction(() => !document.getElementById('data-reading') &&
    !document.getElementById('data-freqs_reading'), { timeout: TIMEOUT });
  await idle(page);
  await press(page, '#data-load');
  result.bad_file_message = await text(page, '#data-error');
  await shot('bad-file');

  // The shipped example.
  await page.click('input[name="data-source"][value="example"]');
  await press(page, '#data-load');
  result.loaded_message = await text(page, '#data-loaded');
  await idle(page);
  await shot('data');

  await tab(page, 'Hypotheses');
  await page.waitForFunction(() => document.querySelectorAll(
    '#hyp-hp_known input:checked').length > 0, { timeout: TIMEOUT });
  result.hp_known = await page.$$eval('#hyp-hp_known input:checked', es => es.map(e => e.value));
  result.hd_known = await page.$$eval('#hyp-hd_known input:checked', es => es.map(e => e.value));
  // Whatever the progress bar said while the fit ran.
  await page.evaluate(() => {
    window.progressSeen = [];
    new MutationObserver(() => {
      document.querySelectorAll('.shiny-progress-notification').forEach(e => {
        const t = e.innerText.trim();
        if (t && !window.progressSeen.includes(t)) window.progressSeen.push(t);
      });
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await press(page, '#hyp-fit');
  result.fit_message = await text(page, '#hyp-done');
  result.progress = await page.evaluate(() => window.progressSeen);
  await shot('hypotheses');

  await tab(page, 'Results');
  await page.waitForFunction(() => /log10 LR = /.test(
    document.getElementById('results-lr').innerText), { timeout: TIMEOUT });
  result.lr = await text(page, '#results-lr');
  await page.waitForFunction(() => {
    const img = document.querySelector('#results-plot img');
    return img && img.complete && img.naturalWidth > 0;
  }, { timeout: TIMEOUT });
  result.per_marker = await text(page, '#results-per_marker');
  await idle(page);
  await shot('results');

  // The report as the user downloads it.
  await tab(page, 'Report');
  result.report_file = await downloadReport(page, outdir);
  await shot('report');
});
