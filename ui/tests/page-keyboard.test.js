// The page from the keyboard, in Chromium: every kind of control shows where
// the focus is, measured on screenshots; the preset menu and the anchor grid
// behave as menus and radio groups do.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, appState } from './browser.js';
import { decodePng, focusChange } from './pixels.js';

const session = useBrowser();
const openReady = session.openReady;

const active = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el.dataset.anchor ?? el.dataset.action ?? (el.id || (el.tagName === 'SUMMARY' ? `${el.parentElement.id} summary` : el.tagName));
  });

// One control of each kind, with what the page needs to show it.
const KINDS = [
  { kind: 'bar select', selector: '#preset' },
  { kind: 'bar button', selector: '#preset-save-as' },
  { kind: 'bar menu button', selector: '#preset-menu > summary' },
  { kind: 'menu item', selector: '#preset-menu [data-action="import"]', setup: (p) => p.evaluate(() => (document.getElementById('preset-menu').open = true)) },
  { kind: 'select', selector: '#resize-mode' },
  { kind: 'number input', selector: '#jpeg-quality' },
  { kind: 'text input', selector: '#template' },
  { kind: 'colour field', selector: '.color-well:has(#background)' },
  { kind: 'checkbox', selector: '[data-bind="current.output.reencode"]' },
  { kind: 'button', selector: '#pick-images' },
  { kind: 'chip', selector: '#template-chips button' },
  { kind: 'anchor', selector: '#anchor [data-anchor="top"]', setup: (p) => p.selectOption('#canvas-mode', 'size') },
  { kind: 'selected anchor', selector: '#anchor [data-anchor="center"]', setup: (p) => p.selectOption('#canvas-mode', 'size') },
  { kind: 'advanced summary', selector: '#advanced > summary' },
  { kind: 'problem list summary', selector: '#problems-summary', query: '?demo=done', setup: (p) => p.locator('#problems').waitFor() },
  { kind: 'button on the update notice', selector: '#update-install', query: '?update=1', setup: (p) => p.locator('#update-notice').waitFor() },
  {
    kind: 'primary button in the dialog',
    selector: '#dialog-ok',
    setup: async (p) => {
      await p.locator('#preset-save-as').click();
      await p.locator('#dialog').waitFor();
    },
  },
];

describe('a visible focus on every kind of control', () => {
  for (const scheme of ['light', 'dark']) {
    test(scheme, async () => {
      const report = [];
      for (const k of KINDS) {
        const page = await openReady(k.query ?? '', { colorScheme: scheme });
        await k.setup?.(page);
        await page.mouse.move(0, 300);
        const el = page.locator(k.selector).first();
        await el.scrollIntoViewIfNeeded();
        // Something other than the control holds the focus, and it was last
        // moved by the keyboard, so that the control matches :focus-visible.
        await page.evaluate(() => document.activeElement?.blur());
        await page.keyboard.press('Shift');
        const box = await el.boundingBox();
        const clip = { x: box.x - 8, y: box.y - 8, width: box.width + 16, height: box.height + 16 };
        const before = decodePng(await page.screenshot({ clip }));
        await el.focus();
        // The focus band is drawn with the next frame.
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const after = decodePng(await page.screenshot({ clip }));
        // A 2 px band around the control: about twice its perimeter in pixels
        // that changed by at least 3:1 (rounded corners take off a little).
        const perimeter = 2 * (box.width + box.height);
        const ratios = focusChange(before, after);
        const band = ratios.filter((r) => r >= 3).length / perimeter;
        report.push(`${k.kind}: band ${band.toFixed(2)} × perimeter, strongest ${(ratios[0] ?? 1).toFixed(2)}:1`);
        assert.ok(band >= 1.8, `${scheme}, ${k.kind}: only ${band.toFixed(2)} × its perimeter changed by 3:1 (strongest ${(ratios[0] ?? 1).toFixed(2)})`);
        await page.close();
      }
      console.log(`focus, ${scheme}:\n  ${report.join('\n  ')}`);
    });
  }
});

describe('the preset menu from the keyboard', () => {
  test('Escape closes it and gives the focus back to its button', async () => {
    const page = await openReady('?preset=builtin-blog');
    const menu = page.locator('#preset-menu');
    const summary = page.locator('#preset-menu > summary');
    await page.locator('#preset-save-as').focus();
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'preset-menu summary');
    await page.keyboard.press('Enter');
    assert.equal(await menu.evaluate((m) => m.open), true);
    // The tooltip of the button would cover the items under the pointer.
    assert.equal(await summary.getAttribute('title'), null, 'no title while open');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'duplicate');
    await page.keyboard.press('Escape');
    assert.equal(await menu.evaluate((m) => m.open), false);
    assert.equal(await active(page), 'preset-menu summary');
    await page.waitForFunction(() => document.querySelector('#preset-menu > summary').title === 'プリセットの管理');

    // Escape on the button itself closes it as well.
    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    assert.equal(await menu.evaluate((m) => m.open), false);
    assert.equal(await active(page), 'preset-menu summary');
    await page.close();
  });

  test('tabbing past the last item closes it; moving within keeps it open', async () => {
    const page = await openReady('?preset=builtin-blog');
    const open = () => page.locator('#preset-menu').evaluate((m) => m.open);
    await page.locator('#preset-menu > summary').focus();
    await page.keyboard.press('Enter');
    const items = ['rename', 'duplicate', 'default', 'delete', 'import', 'export'];
    for (const item of items) {
      await page.keyboard.press('Tab');
      assert.equal(await active(page), item);
      assert.equal(await open(), true, `open on ${item}`);
    }
    await page.keyboard.press('Shift+Tab');
    assert.equal(await open(), true, 'back to an earlier item');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await open(), false, 'closed once the focus left it');
    assert.ok(!items.includes(await active(page)));

    // Leaving it backwards from its button closes it too.
    await page.locator('#preset-menu > summary').focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(page), 'preset-save-as');
    assert.equal(await open(), false);
    await page.close();
  });

  test('after a dialog opened from it closes, the focus is back on its button', async () => {
    // Each item's dialog, and how it ends: by mouse or by key, confirmed or not.
    const rows = [
      { action: 'rename', end: (p) => p.locator('#dialog-cancel').click() },
      { action: 'delete', end: (p) => p.keyboard.press('Escape') },
      { action: 'delete', end: (p) => p.locator('#dialog-ok').click() },
      { action: 'export', end: (p) => p.locator('#dialog-ok').click() }, // the message that nothing is left to write
    ];
    const page = await openReady('?preset=builtin-blog');
    for (const r of rows) {
      if (r.action === 'export') {
        await page.evaluate(() => import('/js/app.js').then((m) => m.state.presets.splice(0)));
      }
      await page.locator('#preset-menu > summary').click();
      await page.locator(`#preset-menu [data-action="${r.action}"]`).click();
      await page.locator('#dialog').waitFor({ state: 'visible' });
      await r.end(page);
      await page.locator('#dialog').waitFor({ state: 'hidden' });
      await page.waitForFunction(() => document.activeElement !== document.getElementById('dialog-ok'));
      assert.equal(await active(page), 'preset-menu summary', `${r.action}: focus after the dialog`);
    }
    await page.close();
  });

  test('a click on an item still runs it', async () => {
    const page = await openReady('?preset=builtin-blog');
    await page.locator('#preset-menu > summary').click();
    await page.locator('#preset-menu [data-action="duplicate"]').click();
    await page.waitForFunction(() => document.querySelectorAll('#preset option').length === 6);
    assert.equal(await page.locator('#preset-menu').evaluate((m) => m.open), false);
    await page.close();
  });
});

describe('the colour fields from the keyboard', () => {
  test('each is one Tab stop, and Space or Return opens its chooser', async () => {
    const cases = [
      { from: '[data-bind="current.output.jpegProgressive"]', field: 'background', next: '[data-bind="current.output.reencode"]' },
      { from: '#canvas-color-kind', field: 'canvas-color', next: '#template' },
    ];
    const stop = (page) => page.evaluate(() => document.activeElement.querySelector?.('input[type="color"]')?.id ?? document.activeElement.id);
    for (const c of cases) {
      // A chooser once open keeps the focus: each key on a page of its own.
      for (const key of ['Space', 'Enter', 'Tab']) {
        const page = await openReady();
        await page.selectOption('#output-format', 'jpeg');
        await page.selectOption('#canvas-mode', 'uniform');
        await page.selectOption('#canvas-color-kind', 'custom');
        await page.evaluate(() => {
          window.clicks = [];
          for (const el of document.querySelectorAll('input[type="color"]')) el.addEventListener('click', () => window.clicks.push(el.id));
        });
        await page.locator(c.from).focus();
        await page.keyboard.press('Tab');
        assert.equal(await stop(page), c.field, `Tab after ${c.from}`);
        await page.keyboard.press(key);
        if (key === 'Tab') {
          assert.ok(await page.evaluate((css) => document.activeElement === document.querySelector(css), c.next), `one stop for ${c.field}`);
        } else {
          assert.deepEqual(await page.evaluate(() => window.clicks), [c.field], `${key} on ${c.field}`);
        }
        await page.close();
      }
    }
  });
});

describe('the anchor grid as a radio group', () => {
  test('one stop for the Tab key, on the chosen position', async () => {
    const page = await openReady();
    await page.selectOption('#canvas-mode', 'size');
    const stops = () => page.locator('#anchor button').evaluateAll((els) => els.filter((e) => e.tabIndex === 0).map((e) => e.dataset.anchor));
    assert.deepEqual(await stops(), ['center']);
    await page.locator('#canvas-color-kind').focus();
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'center');
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'template', 'the next Tab leaves the grid');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(page), 'center');

    await page.locator('#anchor [data-anchor="topRight"]').click();
    assert.deepEqual(await stops(), ['topRight'], 'the stop follows the choice');
    await page.close();
  });

  test('arrow keys move the choice and the focus, wrapping around', async () => {
    const cases = [
      { from: 'center', key: 'ArrowRight', to: 'right' },
      { from: 'center', key: 'ArrowLeft', to: 'left' },
      { from: 'center', key: 'ArrowUp', to: 'top' },
      { from: 'center', key: 'ArrowDown', to: 'bottom' },
      { from: 'right', key: 'ArrowRight', to: 'bottomLeft' },
      { from: 'bottomRight', key: 'ArrowRight', to: 'topLeft' },
      { from: 'topLeft', key: 'ArrowLeft', to: 'bottomRight' },
      { from: 'topLeft', key: 'ArrowUp', to: 'bottomLeft' },
      { from: 'bottomRight', key: 'ArrowDown', to: 'topRight' },
    ];
    const page = await openReady();
    await page.selectOption('#canvas-mode', 'aspect');
    for (const c of cases) {
      await page.locator(`#anchor [data-anchor="${c.from}"]`).click();
      await page.keyboard.press(c.key);
      const checked = await page.locator('#anchor [aria-checked="true"]').evaluateAll((els) => els.map((e) => e.dataset.anchor));
      assert.deepEqual(checked, [c.to], `${c.from} ${c.key}`);
      assert.equal(await active(page), c.to, `focus after ${c.from} ${c.key}`);
      assert.equal((await appState(page)).current.canvas.anchor, c.to);
    }
    // Other keys pass through: the page does not scroll or change on them.
    await page.keyboard.press('a');
    assert.equal((await appState(page)).current.canvas.anchor, 'topRight');
    await page.close();
  });
});
