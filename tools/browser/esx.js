// A caseworker's second case after the shipped example: loads and fits the
// example, then uploads a laboratory's ESX 17 export, two reference files
// and a frequency file of two databases, lets the page choose the sample's
// kit and database, fits, fills in the case fields and downloads the
// report, as HTML and, where the page offers it, as PDF; the laboratory's
// case with the lower bound of the LR. Prints what the page offered and
// where the reports went as JSON; saves a screenshot of each screen.
// Usage: node esx.js CHROMIUM URL PEAKS SAMPLE REF1 REF2 FREQS OUTDIR
'use strict';
const { TIMEOUT, drive, loadCase, tab, text, idle, upload, options, choose, fillText, downloadReport,
  fitAndRead } = require('./shiny');

const [chromium, url, peaks, sample, ref1, ref2, freqs, outdir] = process.argv.slice(2);

drive(chromium, url, outdir, 'esx', async (page, shot, result) => {

  // The example first, fitted and with its report tab seen.
  result.example_loaded = await loadCase(page, 'MC15');
  result.example = await fitAndRead(page);
  await tab(page, 'Report');
  await page.waitForFunction(() => document.getElementById('report-sample').value === 'MC15',
    { timeout: TIMEOUT });
  await fillText(page, 'report-case_id', 'EXAMPLE-CASE-1');
  await tab(page, 'Data');

  // Then the laboratory's case.
  await page.click('input[name="data-source"][value="files"]');
  await page.waitForSelector('#data-peaks', { visible: false, timeout: TIMEOUT });
  await upload(page, 'data-peaks', peaks);
  await upload(page, 'data-refs', [ref1, ref2]);
  await upload(page, 'data-freqs', freqs);
  await page.waitForFunction(() => !document.getElementById('data-reading') &&
    !document.getElementById('data-freqs_reading'), { timeout: TIMEOUT });
  result.samples = (await options(page, 'data-sample')).map(o => o.value);
  await choose(page, 'data-sample', [sample]);
  await page.waitForFunction(() => /ESX 17/.test(
    (document.querySelector('#data-kit option:checked') || {}).innerText || ''), { timeout: TIMEOUT });
  result.kit = (await options(page, 'data-kit')).filter(o => o.selected).map(o => o.value);
  await page.waitForFunction(() => /Hill/.test(
    (document.querySelector('#data-population option:checked') || {}).innerText || ''),
    { timeout: TIMEOUT });
  result.databases = await options(page, 'data-population');
  await idle(page);
  await shot('data-files');
  result.loaded = await loadCase(page, sample);
  await idle(page);
  await shot('data-loaded');

  await tab(page, 'Hypotheses');
  await page.$eval('#extras-interval', b => b.click());
  await fillText(page, 'extras-draws', '200');
  result.case = await fitAndRead(page);
  result.interval = await page.waitForFunction(() => /lower bound/.test(
    document.getElementById('results-interval').innerText), { timeout: TIMEOUT })
    .then(() => text(page, '#results-interval'));
  result.against = await text(page, '#results-against');
  result.flagged = await text(page, '#results-flagged');
  await idle(page);
  await shot('results');
  await tab(page, 'Hypotheses');
  await shot('hypotheses');

  await tab(page, 'Report');
  await page.waitForFunction(s => document.getElementById('report-sample').value === s,
    { timeout: TIMEOUT }, sample);
  result.fields = await page.evaluate(() => Object.fromEntries(
    ['case_id', 'exhibit', 'sample', 'analyst', 'reviewer', 'freq_source'].map(n =>
      [n, document.getElementById(`report-${n}`).value])));
  result.kit_note = await text(page, '#report-kit_note');
  await fillText(page, 'report-case_id', 'ESX-CASE-2');
  await fillText(page, 'report-exhibit', 'swab <b>3</b>');
  await fillText(page, 'report-analyst', 'A. Analyst');
  await fillText(page, 'report-reviewer', 'R. Reviewer');
  await idle(page);
  await shot('report');
  result.report_file = await downloadReport(page, outdir, 'esx-case-report.html');
  result.formats = await page.$$eval('input[name="report-format"]', r => r.map(e => e.value));
  if (result.formats.includes('pdf')) {
    await page.$eval('input[name="report-format"][value="pdf"]', b => b.click());
    await idle(page);
    result.pdf_file = await downloadReport(page, outdir, 'esx-case-report.pdf');
  }
});
