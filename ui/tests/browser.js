// Starts Debian's Chromium headless through playwright-core, with a fresh
// profile, and the page server; gives fresh pages that record console errors
// and policy violations.
import { before, after } from 'node:test';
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
    await new Promise((resolve) => setTimeout(resolve, 0));
    await context.close();
    await server.close();
    await rm(profile, { recursive: true, force: true });
  }

  return { open, close, requests: server.requests };
}

// A stand-in for the shell's bridge object. It records every command, answers
// from the sample back end unless `overrides` (source text of an object of
// functions `(args, mock) => answer`) says otherwise, and lets a test send
// events with `window.__emit(event, payload)`.
export function recordingBridge(overrides = '{}') {
  return `(() => {
    const overrides = ${overrides};
    const handlers = {};
    const mock = () => import('/js/mock.js');
    window.__calls = [];
    window.__pending = 0;
    window.__emit = (event, payload) => {
      for (const handler of handlers[event] || []) handler({ event, payload });
    };
    window.__BRIDGE__ = {
      core: {
        async invoke(command, args) {
          window.__calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)), at: performance.now() });
          window.__pending++;
          try {
            const m = await mock();
            return await (overrides[command] ? overrides[command](args, m) : m.invoke(command, args));
          } finally {
            window.__pending--;
          }
        },
      },
      event: {
        async listen(event, handler) {
          (handlers[event] ||= []).push(handler);
          const m = await mock();
          return m.listen(event, (payload) => handler({ event, payload }));
        },
      },
    };
  })();`;
}

// The page's own module instance, for reading its state in a test.
export function appState(page) {
  return page.evaluate(() => import('/js/app.js').then((m) => JSON.parse(JSON.stringify(m.state))));
}

export function calls(page, command) {
  return page.evaluate((c) => window.__calls.filter((x) => x.command === c), command);
}

export function waitForCalls(page, command, count) {
  return page.waitForFunction(([c, n]) => window.__calls.filter((x) => x.command === c).length >= n, [command, count]);
}

// Resolves once every command the page sent has its answer and the page has had a turn to act
// on it: what has not happened by then is not coming from those answers.
export async function settled(page) {
  await page.waitForFunction(() => (window.__pending ?? 0) === 0);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

// Resolves once `check` (maybe async) holds; rejects after `timeout` ms.
export async function until(check, timeout = 10000) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${check}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

export async function ready(page) {
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
}

// One browser for a test file, started before its tests and closed after
// them. `openReady` gives a page whose start-up has finished.
export function useBrowser() {
  const session = {
    browser: null,
    async openReady(query = '', options = {}) {
      const page = await session.browser.open(query, options);
      await ready(page);
      return page;
    },
  };
  before(async () => {
    session.browser = await startBrowser();
  });
  after(async () => {
    await session.browser?.close();
  });
  return session;
}
