// Starts Debian's Chromium headless through playwright-core, with a fresh
// profile, and the page server; gives fresh pages that record console errors
// and policy violations.
import { chromium } from 'playwright-core';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startServer } from './server.js';

const CHROMIUM = process.env.PIXMILL_CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function startBrowser() {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'pixmill-ui-'));
  const server = await startServer();
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: { width: 940, height: 780 },
  });
  for (const page of context.pages()) await page.close();

  async function open(query = '', { bridge, colorScheme = 'light' } = {}) {
    const page = await context.newPage();
    page.problems = [];
    page.on('console', (msg) => {
      if (msg.type() === 'error') page.problems.push(msg.text());
    });
    page.on('pageerror', (err) => page.problems.push(String(err)));
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    if (bridge) await page.addInitScript(bridge);
    await page.emulateMedia({ colorScheme });
    await page.goto(`${server.url}/index.html${query}`);
    return page;
  }

  async function close() {
    await context.close();
    await server.close();
    await rm(profile, { recursive: true, force: true });
  }

  return { open, close };
}
