// The page at the window's smallest size and a little above it, in Chromium:
// the preset bar keeps to one line, labels and buttons keep their words whole
// and inside their boxes, and the status keeps its counts and sizes in view.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { useBrowser, recordingBridge } from './browser.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SHOTS = path.resolve(HERE, '../../build/ui-screenshots');
const PROBE = await readFile(path.join(HERE, 'layout-probe.js'), 'utf8');

const session = useBrowser();

const probe = (page) => page.evaluate(`(${PROBE})()`);

const LONGEST_PRESET = 'SNS投稿（1080×1080px・JPEG）';

// A finished job as the back end reports it; `cancelled` with inputs puts the
// counts in the detail line in front of the sizes.
const finished = (summary) => ({
  kind: 'finished',
  jobId: 900,
  waiting: 0,
  summary: { total: 0, converted: 0, skipped: 0, failed: 0, cancelled: false, inputBytes: 0, outputBytes: 0, problems: [], firstOutput: null, ...summary },
});

// Page states that put the most text into the bar, the status and the rows.
const STATES = [
  { name: 'idle, every format block shown', run: async (page) => page.selectOption('#output-format', 'keep') },
  {
    name: 'a preset with changes, margins on four sides',
    run: async (page) => {
      await page.selectOption('#preset', { label: LONGEST_PRESET });
      await page.selectOption('#canvas-mode', 'individual');
      await page.selectOption('#resize-mode', 'fit');
    },
    check: async (page) => assert.equal(await page.locator('#preset-dirty').isVisible(), true),
  },
  {
    name: 'the advanced section open, folder destination',
    run: async (page) => {
      await page.locator('#advanced > summary').click();
      await page.selectOption('#destination-mode', 'folder');
      await page.locator('[data-bind="recursive"]').check();
      await page.locator('#settings').evaluate((el) => (el.scrollTop = el.scrollHeight));
    },
  },
  {
    name: 'a summary with large counts',
    emit: finished({ total: 12840, converted: 12836, skipped: 3, failed: 1, inputBytes: 41_260_000_000, outputBytes: 3_890_000_000, firstOutput: '/p/a.webp', problems: [{ path: '/p/b.gif', status: 'failed', message: 'x' }] }),
    status: '12,836件成功・3件スキップ・1件失敗',
    keep: '38.4 GB → 3.6 GB（-91%）\u3000続けてドロップできます',
  },
  {
    name: 'a cancelled job with inputs',
    emit: finished({ total: 1200, converted: 1180, skipped: 12, failed: 8, cancelled: true, inputBytes: 4_012_000_000, outputBytes: 722_000_000, firstOutput: '/p/a.webp' }),
    status: '処理を中断しました',
    keep: '1,180件成功・12件スキップ・8件失敗\u30003.7 GB → 689 MB（-82%）\u3000続けてドロップできます',
  },
];

async function openAt(width, height, scheme) {
  const page = await session.browser.open('', { colorScheme: scheme, bridge: recordingBridge() });
  await page.setViewportSize({ width, height });
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  return page;
}

describe('layout at the smallest window and above', () => {
  const sizes = [
    { width: 720, height: 560, scheme: 'light' },
    { width: 720, height: 560, scheme: 'dark' },
    // Two columns of cards at their narrowest.
    { width: 800, height: 600, scheme: 'light' },
    // The default size, where the buttons sit beside the status.
    { width: 940, height: 780, scheme: 'light' },
  ];
  for (const size of sizes) {
    test(`${size.width} × ${size.height}, ${size.scheme}`, async () => {
      await mkdir(SHOTS, { recursive: true });
      for (const state of STATES) {
        const page = await openAt(size.width, size.height, size.scheme);
        if (state.run) await state.run(page);
        if (state.emit) {
          await page.evaluate((event) => window.__emit('job', event), state.emit);
          await page.locator('#reveal').waitFor();
        }
        await state.check?.(page);
        const { problems, cut } = await probe(page);
        assert.deepEqual(problems, [], state.name);
        if (state.status) assert.equal(await page.locator('#status-text').textContent(), state.status, state.name);
        if (state.keep) {
          assert.equal(cut['status-detail'], undefined, `${state.name}: the detail line is cut to 「${cut['status-detail']}」`);
          assert.ok((await page.locator('#status-detail').textContent()).startsWith(state.keep), state.name);
        }
        if (size.width === 720) {
          const file = `layout-${size.scheme}-${STATES.indexOf(state)}.png`;
          await page.screenshot({ path: path.join(SHOTS, file) });
        }
        await page.close();
      }
    });
  }

  test('a running job with a waiting drop keeps its counts in view', async () => {
    const page = await session.browser.open('?files=400', { colorScheme: 'light' });
    await page.setViewportSize({ width: 720, height: 560 });
    await page.waitForFunction(() => document.getElementById('version').textContent !== '');
    await page.locator('#pick-images').click();
    await page.locator('#pick-images').click();
    await page.locator('#status-text').filter({ hasText: '件処理中' }).waitFor();
    await page.waitForFunction(() => document.getElementById('status-detail').textContent.includes('待っています'));
    const { problems, cut } = await probe(page);
    assert.deepEqual(problems, []);
    assert.equal(cut['status-detail'], undefined, 'the detail line is whole');
    assert.match(await page.locator('#status-detail').textContent(), /^\d+件成功・\d+件スキップ・\d+件失敗/);
    await page.locator('#cancel').click();
    await page.locator('#status-text').filter({ hasText: '処理を中断しました' }).waitFor();
    await page.close();
  });

  test('the name preview wraps between words, never inside the extension', async () => {
    const page = await openAt(720, 560, 'light');
    await page.locator('#template').fill('{name}_{width}x{height}_{date}_{time}_{seq}_converted_for_the_blog');
    // Every width from the smallest up to a wide window, in steps finer than a letter.
    const broken = [];
    for (let width = 720; width <= 1280; width += 4) {
      await page.setViewportSize({ width, height: 560 });
      const lines = await page.locator('#name-preview').evaluate((el) => {
        const text = el.textContent;
        const at = text.lastIndexOf('.');
        const tops = [];
        let offset = 0;
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (let i = 0; i < node.length; i++, offset++) {
            if (offset < at) continue;
            const range = document.createRange();
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            tops.push(Math.round(range.getBoundingClientRect().top));
          }
        }
        return new Set(tops).size;
      });
      if (lines !== 1) broken.push(width);
    }
    assert.deepEqual(broken, [], 'widths at which ".jpg" breaks');
    await page.close();
  });

  test('the probe finds the faults it is meant to find', async () => {
    // The page as it would be without its layout rules for narrow windows.
    const page = await openAt(720, 560, 'light');
    await page.selectOption('#preset', { label: LONGEST_PRESET });
    await page.selectOption('#output-format', 'png');
    await page.addStyleTag({
      content: `#preset-bar > * { flex: 0 1 auto !important; white-space: normal !important; }
                #preset-bar select { min-width: 260px !important; }
                .row > label { white-space: normal !important; font-feature-settings: normal !important; }
                #status-text { white-space: normal !important; }
                #status { flex: 1 1 auto !important; min-width: 0 !important; }
                #drop-zone { flex-wrap: nowrap !important; }`,
    });
    await page.evaluate((event) => window.__emit('job', event), finished({ total: 128, converted: 125, skipped: 2, failed: 1, inputBytes: 1000, outputBytes: 500, firstOutput: '/p/a.webp' }));
    const { problems } = await probe(page);
    const named = (text) => problems.some((p) => p.includes(text));
    assert.ok(named('「プリセット」'), problems.join('\n'));
    assert.ok(named('#status-text'), problems.join('\n'));
    assert.ok(named('「同じ名前があるとき」'), problems.join('\n'));
    await page.close();
  });
});
