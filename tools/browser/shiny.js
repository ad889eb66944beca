// Steps of a caseworker in the application, shared by the drivers: switch
// tabs, read an element's text, wait for Shiny to be idle, upload a file,
// download the report.
'use strict';
const fs = require('fs');
const path = require('path');

const TIMEOUT = 120000;

async function tab(page, name) {
  await page.click(`a[data-value="${name}"]`);
  await page.waitForFunction(n => {
    const a = document.querySelector(`a[data-value="${n}"]`);
    return a && a.parentElement.classList.contains('active') || a.classList.contains('active');
  }, { timeout: TIMEOUT }, name);
  // Outputs of a hidden tab are brought up to date when it is shown.
  await idle(page);
}

async function text(page, selector, timeout = TIMEOUT) {
  await page.waitForSelector(selector, { visible: true, timeout });
  return page.$eval(selector, e => e.innerText);
}

// Shiny is idle when no output is recalculating and the busy class is gone.
async function idle(page) {
  await page.waitForFunction(() => !document.documentElement.classList.contains('shiny-busy') &&
    !document.querySelector('.recalculating'), { timeout: TIMEOUT });
}

// Uploads `files` (one path or several) into the file input `id` and waits
// until the upload is complete.
async function upload(page, id, files) {
  const input = await page.$(`#${id}`);
  await input.uploadFile(...[].concat(files));
  await page.waitForFunction(i => {
    const bar = document.querySelector(`#${i}_progress .progress-bar`);
    return bar && bar.innerText.includes('complete');
  }, { timeout: TIMEOUT }, id);
}

// The options of a select input once it has some (a selectize input keeps
// only the chosen ones as <option> elements).
async function options(page, id) {
  const all = () => page.evaluate(i => {
    const el = document.getElementById(i);
    if (el.selectize) {
      const chosen = [].concat(el.selectize.getValue());
      return Object.values(el.selectize.options).map(o => ({ value: o.value, text: o.label,
        selected: chosen.includes(o.value) }));
    }
    return Array.from(el.options).map(o => ({ value: o.value, text: o.innerText,
      selected: o.selected }));
  }, id);
  await page.waitForFunction(i => {
    const el = document.getElementById(i);
    return el && (el.selectize ? Object.keys(el.selectize.options).length : el.options.length) > 0;
  }, { timeout: TIMEOUT }, id);
  return all();
}

// Sets a selectize input as a user choosing from it would.
async function choose(page, id, values) {
  await page.evaluate((i, v) => {
    const s = document.getElementById(i).selectize;
    s.setValue(v);
  }, id, values);
}

async function fillText(page, id, value) {
  await page.click(`#${id}`, { clickCount: 3 });
  await page.type(`#${id}`, value);
  await page.evaluate(i => document.getElementById(i).dispatchEvent(new Event('change')), id);
}

// Downloads the case report from the Report tab into `outdir`, under `name`
// (in the format chosen on the page: a name ending in .pdf for PDF).
async function downloadReport(page, outdir, name = 'case-report.html') {
  await page.waitForFunction(() => {
    const a = document.getElementById('report-download');
    return a && a.getAttribute('href') && !a.classList.contains('disabled');
  }, { timeout: TIMEOUT });
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: outdir });
  const served = path.join(outdir, name.endsWith('.pdf') ? 'case-report.pdf' : 'case-report.html');
  const target = path.join(outdir, name);
  fs.rmSync(served, { force: true });
  fs.rmSync(target, { force: true });
  await page.click('#report-download');
  const deadline = Date.now() + TIMEOUT;
  while (!fs.existsSync(served) && Date.now() < deadline)
    await new Promise(r => setTimeout(r, 200));
  if (!fs.existsSync(served)) return null;
  if (served !== target) fs.renameSync(served, target);
  return target;
}

// Fits Hp and Hd with the settings shown and returns the message and the LR.
async function fitAndRead(page) {
  await tab(page, 'Hypotheses');
  await page.waitForFunction(() => document.querySelectorAll(
    '#hyp-hp_known input:checked').length > 0, { timeout: TIMEOUT });
  await press(page, '#hyp-fit');
  // The fit runs in its own process for a second at least: its message first.
  await page.waitForSelector('#hyp-fitting', { timeout: TIMEOUT });
  const fit = await text(page, '#hyp-done', 300000);
  await tab(page, 'Results');
  await page.waitForFunction(() => /log10 LR = /.test(
    document.getElementById('results-lr').innerText), { timeout: TIMEOUT });
  return { fit, lr: await text(page, '#results-lr') };
}

// Presses a button through the page itself: a click at its place on the
// screen can land on another element while the page is still laying out
// what a background read has just delivered.
async function press(page, selector) {
  await page.waitForSelector(selector, { visible: true, timeout: TIMEOUT });
  await page.$eval(selector, b => b.click());
}

// A new page of the application at `url` in `owner` (a browser, or a
// browser context of its own user), once its data step is shown.
async function openApp(owner, url) {
  const page = await owner.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(url, { waitUntil: 'networkidle0', timeout: TIMEOUT });
  await page.waitForSelector('#data-load', { timeout: TIMEOUT });
  return page;
}

// Clicks Load and waits for the message of the case loaded, naming `sample`.
async function loadCase(page, sample) {
  await press(page, '#data-load');
  await page.waitForFunction(s => {
    const e = document.getElementById('data-loaded') || document.getElementById('data-error');
    return e && (e.id === 'data-error' || e.innerText.includes(`sample ${s}`));
  }, { timeout: 300000 }, sample);
  return text(page, '#data-loaded, #data-error');
}

// A driver of one user: `steps(page, shot, result)` on a new page of the
// application at `url` in headless Chromium; shot(name) saves a screenshot
// OUTDIR/PREFIX-name.png. Prints `result` as JSON, with a failing step's
// error in result.error and a screenshot of the page it left.
function drive(chromium, url, outdir, prefix, steps) {
  const { launch } = require('./browser');
  (async () => {
    const { browser, close } = await launch(chromium);
    let page;
    const shot = name => page.screenshot({ path: path.join(outdir, `${prefix}-${name}.png`), fullPage: true });
    const result = {};
    try {
      page = await openApp(browser, url);
      await steps(page, shot, result);
    } catch (e) {
      result.error = String(e && e.stack || e);
      if (page) await shot('failure').catch(() => {});
    } finally {
      await close();
    }
    process.stdout.write(JSON.stringify(result));
  })().catch(e => { console.error(e); process.exit(1); });
}

module.exports = { TIMEOUT, drive, press, openApp, loadCase, tab, text, idle, upload, options, choose, fillText, downloadReport,
  fitAndRead };
