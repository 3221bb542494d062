'use strict';
// The baseline of bench_browser: the playwright-core calls one navigate plus one extraction make
// through the bridge, made directly in one Node process on one page with the bridge's Chromium
// flags. Each line "go <url>" on stdin runs one iteration and is answered "done <chars>".
//   node plain_playwright.js <folder of the placed sidecar>
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require(path.join(process.argv[2], 'node_modules', 'playwright-core'));

const ARGS = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run'];
const PREVIEW = "document.body?.innerText?.slice(0, 5000) ?? ''";

async function main() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ARGS });
  const page = await (await browser.newContext()).newPage();
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    const url = line.slice(3);
    let chars = 0;
    for (let i = 0; i < 2; ++i) {
      await page.goto(url);
      chars += (await page.title()).length + page.url().length;
      chars += (await page.evaluate(PREVIEW)).length;
    }
    chars += (await page.evaluate(PREVIEW)).length;
    process.stdout.write(`done ${chars}\n`);
  }
  await browser.close();
}

main().catch((error) => {
  process.stderr.write(`plain_playwright: ${error.message}\n`);
  process.exit(1);
});
