// Drives the application in headless Chromium as a caseworker would:
// uploads a malformed profile file and reads the message shown, then loads
// the shipped example, fits Hp and Hd and reads the LR from the page. Saves
// a screenshot of each screen and prints what it read as JSON.
// Usage: node app.js CHROMIUM URL BAD_PEAKS REFS FREQS OUTDIR
'use strict';
const fs = require('fs');
const path = require('path');
const { launch } = require('./browser');

const TIMEOUT = 120000;

async function tab(page, name) {
  await page.click(`a[data-value="${name}"]`);
  await page.waitForFunction(n => {
    const a = document.querySelector(`a[data-value="${n}"]`);
    return a && a.parentElement.classList.contains('active') || a.classList.contains('active');
  }, { timeout: TIMEOUT }, name);
}

async function text(page, selector) {
  await page.waitForSelector(selector, { visible: true, timeout: TIMEOUT });
  return page.$eval(selector, e => e.innerText);
}

// Shiny is idle when no output is recalculating and the busy class is gone.
async function idle(page) {
  await page.waitForFunction(() => !document.documentElement.classList.contains('shiny-busy') &&
    !document.querySelector('.recalculating'), { timeout: TIMEOUT });
}

(async () => {
  const [chromium, url, badPeaks, refs, freqs, outdir] = process.argv.slice(2);
  const shot = name => page.screenshot({ path: path.join(outdir, `app-${name}.png`), fullPage: true });
  const { browser, close } = await launch(chromium);
  let page;
  const result = {};
  try {
    page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    await page.goto(url, { waitUntil: 'networkidle0', timeout: TIMEOUT });
    await page.waitForSelector('#data-load', { timeout: TIMEOUT });

    // A malformed profile export: the page says what is wrong.
    await page.click('input[name="data-source"][value="files"]');
    await page.waitForSelector('#data-peaks', { visible: false, timeout: TIMEOUT });
    const upload = async (id, file) => {
      const input = await page.$(`#${id}`);
      await input.uploadFile(file);
      await page.waitForFunction(i => {
        const bar = document.querySelector(`#${i}_progress .progress-bar`);
        return bar && bar.innerText.includes('complete');
      }, { timeout: TIMEOUT }, id);
    };
    await upload('data-peaks', badPeaks);
    await upload('data-refs', refs);
    await upload('data-freqs', freqs);
    await page.click('#data-load');
    result.bad_file_message = await text(page, '#data-error');
    await shot('bad-file');

    // The shipped example.
    await page.click('input[name="data-source"][value="example"]');
    await page.click('#data-load');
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
    await page.click('#hyp-fit');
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
    await page.waitForFunction(() => {
      const a = document.getElementById('report-download');
      return a && a.getAttribute('href') && !a.classList.contains('disabled');
    }, { timeout: TIMEOUT });
    await shot('report');
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: outdir });
    const target = path.join(outdir, 'case-report.html');
    fs.rmSync(target, { force: true });
    await page.click('#report-download');
    const deadline = Date.now() + TIMEOUT;
    while (!fs.existsSync(target) && Date.now() < deadline)
      await new Promise(r => setTimeout(r, 200));
    result.report_file = fs.existsSync(target) ? target : null;
  } catch (e) {
    result.error = String(e && e.stack || e);
    if (page) await shot('failure').catch(() => {});
  } finally {
    await close();
  }
  process.stdout.write(JSON.stringify(result));
})().catch(e => { console.error(e); process.exit(1); });
