// Drives the application in headless Chromium through the optional results
// of a fit: loads the shipped example, asks on the Hypotheses tab for the
// LR against one relationship of the person of interest and for a lower
// bound at a level and seed of the user's, fits with one start, and reads
// both from the Results tab; then uploads a laboratory stutter model and
// reads what the page says of it. Saves a screenshot of each screen and
// prints what it read as JSON.
// Usage: node relatives.js CHROMIUM URL RELATIONSHIP LEVEL SEED OUTDIR STUTTER_FILE...
'use strict';

const { TIMEOUT, drive, press, loadCase, tab, text, idle, upload, fillText,
  fitAndRead } = require('./shiny');

const [chromium, url, relationship, level, seed, outdir, ...stutterFiles] = process.argv.slice(2);

drive(chromium, url, outdir, 'relatives', async (page, shot, result) => {
  // The files of a case, to show the database size field, then the example.
  await page.click('input[name="data-source"][value="files"]');
  await page.waitForSelector('#data-database_size', { visible: true, timeout: TIMEOUT });
  await idle(page);
  await shot('data-files');
  await page.click('input[name="data-source"][value="example"]');
  result.loaded = await loadCase(page, 'MC15');
  await idle(page);

  await tab(page, 'Hypotheses');
  await fillText(page, 'hyp-n_starts', '1');
  // One relationship: every other box of the group unticked.
  await page.$eval('#extras-relatives', b => b.click());
  await page.$$eval('#extras-relationships input', (es, keep) => es.forEach(e => {
    if (e.checked !== (e.value === keep)) e.click();
  }), relationship);
  result.relationships = await page.$$eval('#extras-relationships input:checked', es => es.map(e => e.value));
  await page.$eval('#extras-interval', b => b.click());
  await fillText(page, 'extras-draws', '200');
  await fillText(page, 'extras-level', level);
  await fillText(page, 'extras-interval_seed', seed);
  await idle(page);
  await shot('hypotheses');
  result.case = await fitAndRead(page);
  await page.waitForFunction(() => {
    const t = document.getElementById('results-relatives');
    return t && t.querySelectorAll('tbody tr').length > 1;
  }, { timeout: 300000 });
  result.relatives_title = await text(page, '#results-relatives_title');
  result.relatives = await page.$$eval('#results-relatives tbody tr', rows =>
    rows.map(r => Array.from(r.querySelectorAll('td')).map(td => td.innerText.trim())));
  result.interval = await page.waitForFunction(() => /lower bound/.test(
    document.getElementById('results-interval').innerText), { timeout: TIMEOUT })
    .then(() => text(page, '#results-interval'));
  await idle(page);
  await shot('results');

  // A laboratory stutter model, uploaded under the names the reader expects.
  await tab(page, 'Hypotheses');
  await upload(page, 'hyp-stutter_files', stutterFiles);
  result.stutter = await text(page, '#hyp-stutter_read, #hyp-stutter_error');
  await idle(page);
  await shot('stutter-model');

  await tab(page, 'Report');
  result.includes = await text(page, '#report-includes');
  await shot('report');
});
