// The settings part of the page in Chromium: bound controls, conditions, the
// controls with their own code, saving, start-up, the content policy and the
// screenshots.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { useBrowser, recordingBridge, appState, calls, waitForCalls, settled, until } from './browser.js';

const SHOTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/ui-screenshots');

const session = useBrowser();
const openReady = session.openReady;

const visible = (page, selector) => page.locator(selector).isVisible();

describe('conditions of data-show', () => {
  const boxNoEnlarge = '[data-bind="current.resize.noEnlarge"]';
  const hint = 'p[data-show="current.output.format=keep"]';
  const keepStructure = '[data-bind="current.destination.keepStructure"]';
  const cases = [
    { name: 'resize none', select: { 'resize-mode': 'none' }, shown: [], hidden: ['#resize-width', '#resize-height', '#resize-edge', '#resize-percent', boxNoEnlarge, '#resize-quality'] },
    { name: 'resize width', select: { 'resize-mode': 'width' }, shown: ['#resize-width', boxNoEnlarge, '#resize-quality'], hidden: ['#resize-height', '#resize-edge', '#resize-percent'] },
    { name: 'resize height', select: { 'resize-mode': 'height' }, shown: ['#resize-height'], hidden: ['#resize-width', '#resize-edge', '#resize-percent'] },
    { name: 'resize fit', select: { 'resize-mode': 'fit' }, shown: ['#resize-width', '#resize-height'], hidden: ['#resize-edge', '#resize-percent'] },
    { name: 'resize longEdge', select: { 'resize-mode': 'longEdge' }, shown: ['#resize-edge'], hidden: ['#resize-width', '#resize-height', '#resize-percent'] },
    { name: 'resize shortEdge', select: { 'resize-mode': 'shortEdge' }, shown: ['#resize-edge'], hidden: ['#resize-width', '#resize-height'] },
    { name: 'resize percent', select: { 'resize-mode': 'percent' }, shown: ['#resize-percent', '#resize-quality'], hidden: ['#resize-width', '#resize-edge'] },
    { name: 'format keep', select: { 'output-format': 'keep' }, shown: [hint, '#jpeg-quality', '#background', '#png-compression', '#webp-quality', '#avif-quality', '#avif-speed'], hidden: [] },
    { name: 'format jpeg', select: { 'output-format': 'jpeg' }, shown: ['#jpeg-quality', '#background'], hidden: [hint, '#png-compression', '#webp-quality', '#avif-quality'] },
    { name: 'format png', select: { 'output-format': 'png' }, shown: ['#png-compression'], hidden: [hint, '#jpeg-quality', '#webp-quality', '#avif-speed'] },
    { name: 'format webp', select: { 'output-format': 'webp' }, shown: ['#webp-quality'], hidden: ['#jpeg-quality', '#png-compression', '#avif-quality'] },
    { name: 'webp lossless', select: { 'output-format': 'webp' }, check: ['[data-bind="current.output.webpLossless"]'], shown: [], hidden: ['#webp-quality'] },
    { name: 'format avif', select: { 'output-format': 'avif' }, shown: ['#avif-quality', '#avif-speed'], hidden: ['#jpeg-quality', '#webp-quality', '#png-compression'] },
    { name: 'canvas none', select: { 'canvas-mode': 'none' }, shown: [], hidden: ['#canvas-padding', '#canvas-color-kind', '#anchor', '#canvas-width', '#aspect-preset'] },
    { name: 'canvas uniform', select: { 'canvas-mode': 'uniform' }, shown: ['#canvas-padding', '#canvas-color-kind'], hidden: ['#anchor', '[data-bind="current.canvas.top"]'] },
    { name: 'canvas individual', select: { 'canvas-mode': 'individual' }, shown: ['[data-bind="current.canvas.top"]', '[data-bind="current.canvas.right"]', '#canvas-color-kind'], hidden: ['#canvas-padding', '#anchor'] },
    { name: 'canvas size', select: { 'canvas-mode': 'size' }, shown: ['#canvas-width', '[data-bind="current.canvas.height"]', '#canvas-overflow', '#anchor'], hidden: ['#aspect-preset'] },
    { name: 'canvas aspect', select: { 'canvas-mode': 'aspect' }, shown: ['#aspect-preset', '#anchor', '#canvas-color-kind'], hidden: ['#canvas-width', '#aspect-custom'] },
    { name: 'destination folder', select: { 'destination-mode': 'folder' }, shown: ['#destination-folder', '#pick-destination'], hidden: [keepStructure] },
    { name: 'folder and recursive', select: { 'destination-mode': 'folder' }, check: ['[data-bind="recursive"]'], shown: [keepStructure], hidden: [] },
    { name: 'ask and recursive', select: { 'destination-mode': 'ask' }, check: ['[data-bind="recursive"]'], shown: [keepStructure], hidden: ['#destination-folder'] },
    { name: 'same folder and recursive', select: { 'destination-mode': 'sameFolder' }, check: ['[data-bind="recursive"]'], shown: [], hidden: [keepStructure, '#destination-folder'] },
  ];
  test('every listed condition', async () => {
    const page = await openReady();
    await page.locator('#advanced > summary').click();
    const base = { 'resize-mode': 'none', 'output-format': 'keep', 'canvas-mode': 'none', 'destination-mode': 'sameFolder' };
    const boxes = ['[data-bind="current.output.webpLossless"]', '[data-bind="recursive"]'];
    for (const c of cases) {
      // The checkboxes first, while the format "keep" shows every one of them.
      await page.selectOption('#output-format', 'keep');
      for (const selector of boxes) await page.locator(selector).setChecked((c.check ?? []).includes(selector));
      for (const [id, value] of Object.entries({ ...base, ...c.select })) await page.selectOption(`#${id}`, value);
      for (const selector of c.shown) assert.equal(await visible(page, selector), true, `${c.name}: ${selector} shown`);
      for (const selector of c.hidden) assert.equal(await visible(page, selector), false, `${c.name}: ${selector} hidden`);
    }
    await page.close();
  });
});

describe('bound controls', () => {
  test('typing is not disturbed by the redraw of each keystroke', async () => {
    const page = await openReady();
    await page.selectOption('#resize-mode', 'percent');
    const percent = page.locator('#resize-percent');
    await percent.fill('');
    await percent.pressSequentially('12.5');
    assert.equal(await percent.inputValue(), '12.5');
    assert.equal((await appState(page)).current.resize.percent, 12.5);

    const template = page.locator('#template');
    await template.click();
    await template.press('Home');
    await template.pressSequentially('ab');
    assert.equal(await template.inputValue(), 'ab{name}_converted.{ext}');
    assert.equal((await appState(page)).current.naming.template, 'ab{name}_converted.{ext}');
    await page.close();
  });

  test('numbers: stored as typed, an empty field stores 0 and shows it on leaving', async () => {
    const cases = [
      { typed: '', stored: 0, shown: '0' },
      { typed: '1e2', stored: 100, shown: '100' },
      { typed: '250', stored: 250, shown: '250' }, // beyond the maximum: not clamped
      { typed: '7.5', stored: 250, shown: '250' }, // a fraction: not rounded, and not stored (the back end refuses it); leaving shows what is stored
    ];
    const page = await openReady();
    const field = page.locator('#jpeg-quality');
    for (const c of cases) {
      await field.fill(c.typed);
      assert.equal((await appState(page)).current.output.jpegQuality, c.stored, `typed ${c.typed}`);
      assert.equal(await field.inputValue(), c.typed, 'left alone while focused');
      await field.press('Tab');
      assert.equal(await field.inputValue(), c.shown, `shown after leaving, typed ${c.typed}`);
    }
    await page.close();
  });

  test('a number the conversion would refuse is kept and shown as invalid, with its range', async () => {
    const cases = [
      // A fraction or a negative number in a whole-number field stays in the
      // field, while the state keeps the value before it.
      { id: 'jpeg-quality', typed: '2.5', stored: 85, title: '1〜100の整数を入力してください' },
      { id: 'jpeg-quality', typed: '', stored: 0, title: '1〜100の整数を入力してください' },
      { id: 'jpeg-quality', typed: '100', stored: 100, title: null },
      { id: 'webp-quality', typed: '-5', stored: 80, title: '1〜100の整数を入力してください' },
      { id: 'avif-quality', typed: '101', stored: 101, title: '1〜100の整数を入力してください' },
      { id: 'avif-speed', typed: '10', stored: 10, title: null },
      { id: 'resize-percent', typed: '12.5', stored: 12.5, title: null },
      { id: 'resize-percent', typed: '0.5', stored: 0.5, title: '1〜1,000の数を入力してください' },
      { id: 'canvas-width', typed: '0', stored: 0, title: '幅：1〜65,535の整数を入力してください' },
      { id: 'canvas-width', typed: '640', stored: 640, title: '幅' },
      { id: 'canvas-padding', typed: '', stored: 0, title: null, canvas: 'uniform' },
      { id: 'parallel', typed: '17', stored: 17, title: '1〜16の整数を入力してください' },
    ];
    const page = await openReady();
    await page.selectOption('#resize-mode', 'percent');
    await page.locator('#advanced > summary').click();
    const look = (id) =>
      page.locator(`#${id}`).evaluate((el) => ({
        invalid: el.getAttribute('aria-invalid') === 'true',
        title: el.getAttribute('title'),
        border: getComputedStyle(el).borderTopColor,
      }));
    const danger = 'rgb(196, 43, 28)';
    for (const c of cases) {
      await page.selectOption('#canvas-mode', c.canvas ?? 'size');
      await page.locator(`#${c.id}`).fill(c.typed);
      const bind = await page.locator(`#${c.id}`).getAttribute('data-bind');
      const stored = bind.split('.').reduce((v, key) => v[key], await appState(page));
      assert.equal(stored, c.stored, `${c.id} ${c.typed}: stored`);
      // Marked as typed; leaving the field shows what is stored, marked
      // when conversion would clamp it.
      const shown = await look(c.id);
      assert.equal(shown.invalid, c.title !== null && c.title !== '幅', `${c.id} ${c.typed}: marked`);
      assert.equal(shown.title, c.title, `${c.id} ${c.typed}: title`);
      assert.equal(shown.border === danger, shown.invalid, `${c.id} ${c.typed}: border ${shown.border}`);
      await page.locator(`#${c.id}`).press('Tab');
      assert.equal(await page.locator(`#${c.id}`).inputValue(), String(c.stored), `${c.id} ${c.typed}: shown after leaving`);
      const left = await look(c.id);
      assert.equal(left.invalid, c.typed === String(c.stored) || c.typed === '' ? shown.invalid : false, `${c.id} ${c.typed}: marked after leaving`);
    }
    await page.close();
  });

  test('a stored number out of range is marked from the start; a preset with a good one clears it', async () => {
    const overrides = `{ get_bootstrap: async (args, m) => {
      const b = await m.invoke('get_bootstrap');
      b.settings.current.output.avifQuality = 0;
      return b;
    } }`;
    const page = await openReady('', { bridge: recordingBridge(overrides) });
    const invalid = () => page.locator('#avif-quality').getAttribute('aria-invalid');
    assert.equal(await invalid(), 'true');
    await page.selectOption('#preset', 'builtin-webp');
    assert.equal(await invalid(), null);
    await page.close();
  });

  test('a whole number the back end cannot read never reaches the state, and no conversion starts with it', async () => {
    // Every whole-number field of the page, with the choices that show it and
    // a value it takes; the third bad value lies just beyond its type.
    const U8 = '256';
    const U32 = '4294967296';
    const fields = [
      { path: 'current.resize.edge', name: '長さ', show: { 'resize-mode': 'longEdge' }, beyond: U32, good: '900' },
      { path: 'current.resize.width', name: '幅', show: { 'resize-mode': 'fit' }, beyond: U32, good: '800' },
      { path: 'current.resize.height', name: '高さ', show: { 'resize-mode': 'fit' }, beyond: U32, good: '600' },
      { path: 'current.output.jpegQuality', name: 'JPEGの品質', show: { 'output-format': 'keep' }, beyond: U8, good: '70' },
      { path: 'current.output.webpQuality', name: 'WebPの品質', show: { 'output-format': 'keep' }, beyond: U8, good: '70' },
      { path: 'current.output.avifQuality', name: 'AVIFの品質', show: { 'output-format': 'keep' }, beyond: U8, good: '50' },
      { path: 'current.output.avifSpeed', name: 'AVIFの速度', show: { 'output-format': 'keep' }, beyond: U8, good: '4' },
      { path: 'current.canvas.padding', name: '余白', show: { 'canvas-mode': 'uniform' }, beyond: U32, good: '10' },
      { path: 'current.canvas.top', name: '余白（上）', show: { 'canvas-mode': 'individual' }, beyond: U32, good: '1' },
      { path: 'current.canvas.bottom', name: '余白（下）', show: { 'canvas-mode': 'individual' }, beyond: U32, good: '2' },
      { path: 'current.canvas.left', name: '余白（左）', show: { 'canvas-mode': 'individual' }, beyond: U32, good: '3' },
      { path: 'current.canvas.right', name: '余白（右）', show: { 'canvas-mode': 'individual' }, beyond: U32, good: '4' },
      { path: 'current.canvas.width', name: 'サイズ（幅）', show: { 'canvas-mode': 'size' }, beyond: U32, good: '640' },
      { path: 'current.canvas.height', name: 'サイズ（高さ）', show: { 'canvas-mode': 'size' }, beyond: U32, good: '480' },
      { path: 'current.canvas.aspectWidth', name: '縦横比（幅）', show: { 'canvas-mode': 'aspect', 'aspect-preset': 'custom' }, beyond: U32, good: '5' },
      { path: 'current.canvas.aspectHeight', name: '縦横比（高さ）', show: { 'canvas-mode': 'aspect', 'aspect-preset': 'custom' }, beyond: U32, good: '4' },
      { path: 'parallel', name: '同時に変換する数', show: {}, beyond: '18446744073709551616', good: '3' },
    ];
    const page = await openReady('?files=1', { bridge: recordingBridge() });
    await page.locator('#advanced > summary').click();
    const integerFields = await page.locator('input[type="number"][data-bind]:not([step="any"])').evaluateAll((els) => els.map((e) => e.dataset.bind));
    assert.deepEqual(integerFields.toSorted(), fields.map((f) => f.path).toSorted(), 'the table covers every whole-number field');

    const storedAt = async (path) => path.split('.').reduce((v, key) => v[key], await appState(page));
    const dialogText = async () => {
      await page.locator('#dialog').waitFor({ state: 'visible' });
      const message = await page.locator('#dialog-message').textContent();
      await page.locator('#dialog-ok').click();
      await page.locator('#dialog').waitFor({ state: 'hidden' });
      return message;
    };
    for (const f of fields) {
      for (const [id, value] of Object.entries(f.show)) await page.selectOption(`#${id}`, value);
      const field = page.locator(`input[data-bind="${f.path}"]`);
      const before = await storedAt(f.path);
      const range = await field.evaluate((el) => `${Number(el.min).toLocaleString('en-US')}〜${Number(el.max).toLocaleString('en-US')}の整数を入力してください`);
      for (const bad of ['-5', '2.5', f.beyond]) {
        await field.fill(bad);
        assert.equal(await storedAt(f.path), before, `${f.name} ${bad}: the state keeps the value before`);
        assert.equal(await field.inputValue(), bad, `${f.name} ${bad}: the field keeps what was typed`);
        assert.equal(await field.getAttribute('aria-invalid'), 'true', `${f.name} ${bad}: marked`);
        assert.ok((await field.getAttribute('title')).endsWith(range), `${f.name} ${bad}: its range`);
      }
      await page.evaluate(() => window.__emit('drag-drop', { paths: ['/in/a.jpg'], position: { x: 1, y: 1 } }));
      assert.equal(await dialogText(), `「${f.name}」には${range}。いまの値では変換できません。`, `${f.name}: the drop is refused`);
      assert.equal(await field.inputValue(), f.beyond, `${f.name}: the message leaves the field as it was`);
      // Leaving the field puts the stored value back in it.
      await field.press('Tab');
      assert.equal(await field.inputValue(), String(before), `${f.name}: left`);
      assert.equal(await field.getAttribute('aria-invalid'), null, `${f.name}: left, no longer marked`);
      await field.fill(f.good);
      assert.equal(await storedAt(f.path), Number(f.good), `${f.name}: a good value goes in`);
      assert.equal(await field.getAttribute('aria-invalid'), null, `${f.name}: no longer marked`);
    }
    assert.equal((await calls(page, 'convert')).length, 0);

    // The pickers are refused before they open.
    await page.locator('#avif-speed').fill('-1');
    await page.locator('#pick-images').click();
    assert.equal(await dialogText(), '「AVIFの速度」には1〜10の整数を入力してください。いまの値では変換できません。');
    await page.locator('#pick-source-folder').click();
    assert.equal(await dialogText(), '「AVIFの速度」には1〜10の整数を入力してください。いまの値では変換できません。');
    assert.equal((await calls(page, 'pick_images')).length, 0);
    assert.equal((await calls(page, 'pick_folder')).length, 0);

    // A field that the settings stop showing gives up its value: the drop
    // converts with what is stored, as nothing shows otherwise.
    await page.selectOption('#output-format', 'png');
    await page.selectOption('#output-format', 'avif');
    assert.equal(await page.locator('#avif-speed').inputValue(), '4');
    assert.equal(await page.locator('#avif-speed').getAttribute('aria-invalid'), null);
    await page.evaluate(() => window.__emit('drag-drop', { paths: ['/in/a.jpg'], position: { x: 1, y: 1 } }));
    await waitForCalls(page, 'convert', 1);
    const options = (await calls(page, 'convert'))[0].args.options;
    assert.deepEqual([options.settings.output.avifSpeed, options.parallel], [4, 3]);
    await page.close();
  });

  test('a number typed key by key into one the state cannot take keeps the value from before the edit', async () => {
    // JPEGの品質 holds 85: "2" and "25" are numbers it takes on the way,
    // "256" and "7." are not.
    const cases = [
      { keys: '256', shown: '256' },
      { keys: '7.5', shown: '7.5' },
    ];
    const page = await openReady('?files=1', { bridge: recordingBridge() });
    const field = page.locator('#jpeg-quality');
    const stored = async () => (await appState(page)).current.output.jpegQuality;
    const drop = () => page.evaluate(() => window.__emit('drag-drop', { paths: ['/in/a.jpg'], position: { x: 1, y: 1 } }));
    for (const [i, c] of cases.entries()) {
      await field.click();
      await field.press('Control+a');
      await field.pressSequentially(c.keys);
      assert.equal(await stored(), 85, `${c.keys}: the value before the edit`);
      // Redraws of every kind leave the text and its mark alone: another
      // setting (and with it the preset's dirty mark), a job's summary.
      await page.evaluate(() => {
        const format = document.getElementById('output-format');
        format.value = format.value === 'keep' ? 'jpeg' : 'keep';
        format.dispatchEvent(new Event('input', { bubbles: true }));
        window.__emit('job', { kind: 'finished', jobId: 99, waiting: 0, summary: { total: 1, converted: 1, skipped: 0, failed: 0, cancelled: false, inputBytes: 10, outputBytes: 5, problems: [], firstOutput: null } });
      });
      assert.equal(await field.inputValue(), c.shown, `${c.keys}: kept through the redraws`);
      assert.equal(await field.getAttribute('aria-invalid'), 'true', `${c.keys}: still marked`);
      assert.equal(await stored(), 85, `${c.keys}: still the value before`);
      await drop();
      await page.locator('#dialog').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#dialog-message').textContent(), '「JPEGの品質」には1〜100の整数を入力してください。いまの値では変換できません。');
      await page.locator('#dialog-ok').click();
      await page.locator('#dialog').waitFor({ state: 'hidden' });
      assert.equal(await field.inputValue(), c.shown, `${c.keys}: the message leaves the field as it was`);
      // Leaving puts the stored value back; the next drop converts with it.
      await field.press('Tab');
      assert.equal(await field.inputValue(), '85', `${c.keys}: left`);
      assert.equal(await field.getAttribute('aria-invalid'), null, `${c.keys}: left, no mark`);
      await drop();
      await waitForCalls(page, 'convert', i + 1);
      assert.equal((await calls(page, 'convert'))[i].args.options.settings.output.jpegQuality, 85, `${c.keys}: converted with`);
    }
    await waitForCalls(page, 'save_settings', 1);
    await settled(page);
    assert.ok((await calls(page, 'save_settings')).every((c) => c.args.settings.current.output.jpegQuality === 85), 'no save carried a keystroke on the way');
    await page.close();
  });

  test('a negative number, then another change: the save carries both the change and the last good number', async () => {
    const page = await openReady('', { bridge: recordingBridge() });
    await page.selectOption('#resize-mode', 'longEdge');
    await page.selectOption('#output-format', 'avif');
    await waitForCalls(page, 'save_settings', 1);
    // Typed key by key over the old value, as a user does: "-" alone is no
    // number yet, and stores nothing either.
    const edge = page.locator('#resize-edge');
    await edge.click();
    await edge.press('Control+a');
    await edge.press('-');
    assert.equal(await edge.evaluate((el) => el.validity.badInput), true);
    assert.equal((await appState(page)).current.resize.edge, 1200, 'nothing stored for "-"');
    await edge.press('5');
    // Another change while the field still shows "-5", as a shortcut or a
    // script would make it: the field keeps its text and its mark.
    await page.evaluate(() => {
      const format = document.getElementById('output-format');
      format.value = 'webp';
      format.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await waitForCalls(page, 'save_settings', 2);
    const saved = (await calls(page, 'save_settings'))[1].args.settings.current;
    assert.deepEqual([saved.resize.edge, saved.output.format], [1200, 'webp']);
    assert.equal(await page.locator('#resize-edge').inputValue(), '-5');
    assert.equal(await page.locator('#resize-edge').getAttribute('aria-invalid'), 'true');
    await edge.press('Tab');
    assert.equal(await page.locator('#resize-edge').inputValue(), '1200');
    await page.close();
  });

  test('a burst of edits gives one save, 300 ms after the last', async () => {
    const page = await openReady('', { bridge: recordingBridge() });
    // The page's clock is the test's: the machine's load can neither stretch
    // the gaps between the edits nor bring the save early. The clock is every
    // page's of the browser, so it flows again afterwards.
    await page.clock.install();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    try {
      const edit = (pairs) =>
        page.evaluate((list) => {
          for (const [id, value] of list) {
            const el = document.getElementById(id);
            el.value = value;
            el.dispatchEvent(new Event('input', { bubbles: true }));
          }
        }, pairs);
      await edit([['template', '{seq}'], ['template', '{seq}_x'], ['jpeg-quality', '70']]);
      // One more edit 200 ms later puts the save off again.
      await page.clock.runFor(200);
      await edit([['output-format', 'png']]);
      await page.clock.runFor(299);
      assert.equal((await calls(page, 'save_settings')).length, 0, 'none at start, none before 300 ms after the last edit');
      await page.clock.runFor(1);
      await waitForCalls(page, 'save_settings', 1);
      await page.clock.runFor(1000);
      const saves = await calls(page, 'save_settings');
      assert.equal(saves.length, 1, 'one save for the burst');
      const current = saves[0].args.settings.current;
      assert.deepEqual([current.naming.template, current.output.jpegQuality, current.output.format], ['{seq}_x', 70, 'png']);
    } finally {
      await page.clock.resume();
    }
    await page.close();
  });

  test('a field corrected in place is no longer held back: the next drop converts with it', async () => {
    const page = await openReady('?files=1', { bridge: recordingBridge() });
    const field = page.locator('#jpeg-quality');
    await field.fill('2.5');
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    await field.fill('70');
    assert.equal(await field.getAttribute('aria-invalid'), null, 'no longer marked');
    await page.evaluate(() => window.__emit('drag-drop', { paths: ['/in/a.jpg'], position: { x: 1, y: 1 } }));
    await waitForCalls(page, 'convert', 1);
    assert.equal(await page.locator('#dialog').isVisible(), false);
    assert.equal((await calls(page, 'convert'))[0].args.options.settings.output.jpegQuality, 70);
    await page.close();
  });

  test('a failed save goes to the console, not to a dialog, and the next change saves again', async () => {
    const overrides = `{ save_settings: () => Promise.reject('settings.json: denied') }`;
    const page = await openReady('', { bridge: recordingBridge(overrides) });
    await page.selectOption('#output-format', 'png');
    await waitForCalls(page, 'save_settings', 1);
    await until(() => page.problems.some((text) => text.includes('settings.json: denied')));
    assert.ok(page.problems.some((text) => text.includes('settings.json: denied')));
    assert.equal(await page.locator('#dialog').isVisible(), false);
    await page.selectOption('#output-format', 'avif');
    await waitForCalls(page, 'save_settings', 2);
    assert.equal((await calls(page, 'save_settings'))[1].args.settings.current.output.format, 'avif');
    page.problems.length = 0;
    await page.close();
  });
});

describe('controls with their own code', () => {
  test('aspect ratio presets and custom', async () => {
    const page = await openReady();
    await page.selectOption('#canvas-mode', 'aspect');
    assert.equal(await page.locator('#aspect-preset').inputValue(), '1:1');
    await page.selectOption('#aspect-preset', '16:9');
    let canvas = (await appState(page)).current.canvas;
    assert.deepEqual([canvas.aspectWidth, canvas.aspectHeight], [16, 9]);
    assert.equal(await visible(page, '#aspect-custom'), false);

    await page.selectOption('#aspect-preset', 'custom');
    assert.equal(await visible(page, '#aspect-custom'), true, 'custom shows the inputs for a preset ratio');
    canvas = (await appState(page)).current.canvas;
    assert.deepEqual([canvas.aspectWidth, canvas.aspectHeight], [16, 9], 'custom keeps the ratio');
    const [w, hgt] = await page.locator('#aspect-custom input').all();
    await w.fill('4');
    await hgt.fill('3');
    assert.equal(await page.locator('#aspect-preset').inputValue(), 'custom', 'stays custom at 4:3');
    canvas = (await appState(page)).current.canvas;
    assert.deepEqual([canvas.aspectWidth, canvas.aspectHeight], [4, 3]);

    await page.selectOption('#aspect-preset', '3:2');
    assert.equal(await visible(page, '#aspect-custom'), false, 'a ratio chosen in the select ends custom');
    await page.selectOption('#aspect-preset', 'custom');
    await page.selectOption('#preset', 'builtin-webp');
    await page.selectOption('#canvas-mode', 'aspect');
    assert.equal(await page.locator('#aspect-preset').inputValue(), '1:1', 'a preset clears the custom mark');
    assert.equal(await visible(page, '#aspect-custom'), false);
    await page.close();
  });

  test('a stored ratio outside the presets shows custom from the start', async () => {
    const overrides = `{ get_bootstrap: async (args, m) => {
      const b = await m.invoke('get_bootstrap');
      Object.assign(b.settings.current.canvas, { mode: 'aspect', aspectWidth: 5, aspectHeight: 4 });
      return b;
    } }`;
    const page = await openReady('', { bridge: recordingBridge(overrides) });
    assert.equal(await page.locator('#aspect-preset').inputValue(), 'custom');
    assert.equal(await visible(page, '#aspect-custom'), true);
    assert.deepEqual(await page.locator('#aspect-custom input').evaluateAll((els) => els.map((e) => e.value)), ['5', '4']);
    await page.close();
  });

  test('canvas colour kinds', async () => {
    const page = await openReady();
    await page.selectOption('#canvas-mode', 'uniform');
    const color = async () => (await appState(page)).current.canvas.color;
    const steps = [
      { choose: 'transparent', color: 'transparent', input: false },
      { choose: 'custom', color: '#808080', input: true },
      { choose: '#000000', color: '#000000', input: false },
      { choose: 'custom', color: '#000000', input: true },
      { choose: '#ffffff', color: '#ffffff', input: false },
    ];
    for (const s of steps) {
      await page.selectOption('#canvas-color-kind', s.choose);
      assert.equal(await color(), s.color, `after ${s.choose}`);
      assert.equal(await visible(page, '#canvas-color'), s.input, `input after ${s.choose}`);
      if (s.input) assert.equal(await page.locator('#canvas-color').inputValue(), s.color);
    }
    await page.selectOption('#canvas-color-kind', 'custom');
    await page.locator('#canvas-color').evaluate((el) => {
      el.value = '#123456';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await color(), '#123456');
    assert.equal(await page.locator('#canvas-color-kind').inputValue(), 'custom');
    await page.close();
  });

  test('a colour in upper case counts as custom', async () => {
    const overrides = `{ get_bootstrap: async (args, m) => {
      const b = await m.invoke('get_bootstrap');
      Object.assign(b.settings.current.canvas, { mode: 'uniform', color: '#FFFFFF' });
      return b;
    } }`;
    const page = await openReady('', { bridge: recordingBridge(overrides) });
    assert.equal(await page.locator('#canvas-color-kind').inputValue(), 'custom');
    assert.equal(await visible(page, '#canvas-color'), true);
    await page.close();
  });

  test('anchor buttons', async () => {
    const page = await openReady();
    await page.selectOption('#canvas-mode', 'size');
    const buttons = page.locator('#anchor button');
    assert.deepEqual(
      await buttons.evaluateAll((els) => els.map((e) => [e.title, e.dataset.anchor, e.getAttribute('role')])),
      [
        ['左上', 'topLeft', 'radio'],
        ['上', 'top', 'radio'],
        ['右上', 'topRight', 'radio'],
        ['左', 'left', 'radio'],
        ['中央', 'center', 'radio'],
        ['右', 'right', 'radio'],
        ['左下', 'bottomLeft', 'radio'],
        ['下', 'bottom', 'radio'],
        ['右下', 'bottomRight', 'radio'],
      ],
    );
    const checked = () => buttons.evaluateAll((els) => els.filter((e) => e.getAttribute('aria-checked') === 'true').map((e) => e.dataset.anchor));
    assert.deepEqual(await checked(), ['center']);
    await page.locator('#anchor button[title="右下"]').click();
    assert.deepEqual(await checked(), ['bottomRight']);
    assert.equal((await appState(page)).current.canvas.anchor, 'bottomRight');
    await page.close();
  });

  test('chips go in at the caret or over the selection', async () => {
    const page = await openReady();
    const chips = await page.locator('#template-chips button').evaluateAll((els) => els.map((e) => [e.textContent, e.title]));
    assert.deepEqual(
      chips.map((c) => c[0]),
      ['{name}', '{width}', '{height}', '{date}', '{time}', '{seq}', '{ext}'],
    );
    assert.ok(chips.every((c) => c[1] === 'ファイル名に入れる'));

    const template = page.locator('#template');
    await template.fill('AB');
    await template.press('Home');
    await template.press('ArrowRight');
    await page.locator('#template-chips button', { hasText: '{seq}' }).click();
    assert.equal(await template.inputValue(), 'A{seq}B');
    assert.equal((await appState(page)).current.naming.template, 'A{seq}B');
    assert.equal(await template.evaluate((el) => [document.activeElement === el, el.selectionStart, el.selectionEnd].join()), 'true,6,6');
    assert.equal(await page.locator('#name-preview').textContent(), 'photo.jpg → A001B.jpg');

    await template.selectText();
    await page.locator('#template-chips button', { hasText: '{width}' }).click();
    assert.equal(await template.inputValue(), '{width}');
    await page.close();
  });

  test('allowing overwrites asks first', async () => {
    const page = await openReady();
    await page.locator('#advanced > summary').click();
    const box = page.locator('#allow-overwrite');
    const answers = [
      { answer: (p) => p.locator('#dialog-cancel').click(), allowed: false },
      { answer: (p) => p.keyboard.press('Escape'), allowed: false },
      { answer: (p) => p.locator('#dialog-ok').click(), allowed: true },
    ];
    for (const a of answers) {
      if (await box.isChecked()) await box.uncheck();
      await box.click();
      await page.locator('#dialog').waitFor({ state: 'visible' });
      assert.equal(
        await page.locator('#dialog-message').textContent(),
        '元画像への上書きを許可しますか？\n\n同じ名前があるときの設定が「上書きする」で、書き出す名前が元画像と同じになる場合に、元画像を置き換えます。置き換えた画像は元に戻せません。',
      );
      assert.equal(await page.locator('#dialog-ok').textContent(), '許可する');
      assert.equal(await page.locator('#dialog-ok').getAttribute('class'), 'danger');
      await a.answer(page);
      await page.locator('#dialog').waitFor({ state: 'hidden' });
      await until(async () => (await box.isChecked()) === a.allowed);
      assert.equal(await box.isChecked(), a.allowed);
      assert.equal((await appState(page)).allowOverwriteSource, a.allowed);
    }
    assert.equal(await page.locator('#advanced-summary').textContent(), 'EXIFを保持 ・ フォルダの直下だけ処理 ・ 元画像への上書きを許可');
    await box.uncheck();
    assert.equal(await visible(page, '#dialog'), false, 'turning it off asks nothing');
    await page.close();
  });

  test('until the overwrite of sources is confirmed, no conversion and no save has it on', async () => {
    const overrides = `{ convert: (args, m) => window.__refuse ? Promise.reject('保存先のフォルダを指定してください。') : m.invoke('convert', args) }`;
    const page = await openReady('?files=1', { bridge: recordingBridge(overrides) });
    await page.locator('#advanced > summary').click();
    const box = page.locator('#allow-overwrite');
    const message = page.locator('#dialog-message');
    const question = '元画像への上書きを許可しますか？';
    const drop = () => page.evaluate(() => window.__emit('drag-drop', { paths: ['/in/src2.jpg'], position: { x: 1, y: 1 } }));
    // Another edit while the question is open, made as the page would see
    // one, so that a save follows for certain.
    const edit = (value) =>
      page.evaluate((v) => {
        const el = document.getElementById('template');
        el.value = v;
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }, value);
    const saves = async () => (await calls(page, 'save_settings')).map((c) => c.args.settings.allowOverwriteSource);

    for (const answer of ['cancel', 'ok']) {
      await box.click();
      await page.locator('#dialog').waitFor({ state: 'visible' });
      assert.ok((await message.textContent()).startsWith(question));
      assert.equal(await box.isChecked(), true, 'the box shows the tick while asking');
      await drop();
      await waitForCalls(page, 'convert', answer === 'cancel' ? 1 : 2);
      assert.equal((await calls(page, 'convert')).at(-1).args.options.allowOverwriteSource, false, `${answer}: the drop while asking`);
      const count = (await calls(page, 'save_settings')).length;
      await edit(`{name}_${answer}.{ext}`);
      await waitForCalls(page, 'save_settings', count + 1);
      assert.ok((await saves()).every((on) => on === false), `${answer}: no save had it on`);
      assert.equal(await page.locator('#advanced-summary').textContent(), 'EXIFを保持 ・ フォルダの直下だけ処理');
      // A refused drop while asking: its message waits for the answer.
      await page.evaluate(() => (window.__refuse = true));
      await drop();
      await waitForCalls(page, 'convert', answer === 'cancel' ? 2 : 3);
      assert.ok((await message.textContent()).startsWith(question), `${answer}: the question stays`);
      await page.evaluate(() => (window.__refuse = false));

      await page.locator(answer === 'cancel' ? '#dialog-cancel' : '#dialog-ok').click();
      await message.filter({ hasText: '保存先のフォルダを指定してください。' }).waitFor();
      await page.locator('#dialog-ok').click();
      await page.locator('#dialog').waitFor({ state: 'hidden' });
      assert.equal(await box.isChecked(), answer === 'ok');
      assert.equal((await appState(page)).allowOverwriteSource, answer === 'ok');
    }
    await waitForCalls(page, 'save_settings', 3);
    assert.deepEqual(await saves(), [false, false, true], 'saved on only once confirmed');
    await drop();
    await waitForCalls(page, 'convert', 5);
    assert.equal((await calls(page, 'convert')).at(-1).args.options.allowOverwriteSource, true);
    await page.close();
  });

  test('picking the destination folder', async () => {
    const overrides = `{ pick_folder: (args) => window.__pickAnswer }`;
    const page = await openReady('', { bridge: recordingBridge(overrides) });
    await page.selectOption('#destination-mode', 'folder');
    await page.evaluate(() => (window.__pickAnswer = '/picked/one'));
    await page.locator('#pick-destination').click();
    await page.waitForFunction(() => document.getElementById('destination-folder').value === '/picked/one');
    await page.evaluate(() => (window.__pickAnswer = null));
    await page.locator('#pick-destination').click();
    await settled(page);
    assert.equal(await page.locator('#destination-folder').inputValue(), '/picked/one', 'a cancelled dialog changes nothing');
    assert.deepEqual(
      (await calls(page, 'pick_folder')).map((c) => c.args),
      [
        { title: '保存先のフォルダを選択', folder: null },
        { title: '保存先のフォルダを選択', folder: '/picked/one' },
      ],
    );
    await page.close();
  });
});

describe('start-up', () => {
  test('a failing start says so in the status line', async () => {
    const overrides = `{ get_bootstrap: () => Promise.reject('接続できません') }`;
    const page = await session.browser.open('', { bridge: recordingBridge(overrides) });
    await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('起動'));
    assert.equal(await page.locator('#status-text').textContent(), '起動できませんでした: 接続できません');
    page.problems.length = 0;
    await page.close();
  });

  test('settings that could not be loaded are told once, in the page', async () => {
    const rows = [
      {
        name: 'kept aside',
        problem: { path: '/d/settings.json', keptAs: '/d/settings.json.invalid', error: null },
        text: '設定を読み込めなかったため、初期設定で開きました。元のファイルは /d/settings.json.invalid に残してあります。',
      },
      {
        name: 'unreadable',
        problem: { path: '/d/settings.json', keptAs: null, error: 'Permission denied (os error 13)' },
        text: '/d/settings.json を読み込めなかったため、初期設定で開きました（Permission denied (os error 13)）。このファイルを守るため、設定の変更は保存しません。',
        saveError: 'Permission denied (os error 13)',
      },
      { name: 'loaded', problem: null, text: null },
    ];
    for (const r of rows) {
      const overrides = `{
        get_bootstrap: async (args, m) => ({ ...(await m.invoke('get_bootstrap')), settingsProblem: ${JSON.stringify(r.problem)} }),
        save_settings: (args, m) => (${JSON.stringify(r.saveError ?? null)} ? Promise.reject(${JSON.stringify(r.saveError ?? null)}) : m.invoke('save_settings', args)),
      }`;
      const page = await openReady('', { bridge: recordingBridge(overrides) });
      assert.equal(await visible(page, '#settings-notice'), r.text !== null, r.name);
      if (r.text === null) {
        await page.close();
        continue;
      }
      assert.equal(await page.locator('#settings-notice-text').textContent(), r.text, r.name);
      // The page keeps working; a save refused for the same reason keeps the notice as it is.
      await page.selectOption('#output-format', 'png');
      await waitForCalls(page, 'save_settings', 1);
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.equal(await page.locator('#settings-notice-text').textContent(), r.text, `${r.name}: after a save`);
      assert.equal(await visible(page, '#dialog'), false);
      await page.locator('#settings-notice-close').click();
      assert.equal(await visible(page, '#settings-notice'), false, `${r.name}: closed`);
      await page.selectOption('#output-format', 'avif');
      await waitForCalls(page, 'save_settings', 2);
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.equal(await visible(page, '#settings-notice'), false, `${r.name}: told once`);
      page.problems.length = 0;
      await page.close();
    }
  });

  test('a failed save is told in the page until a save succeeds', async () => {
    const overrides = `{ save_settings: (args, m) => (window.__saveError ? Promise.reject(window.__saveError) : m.invoke('save_settings', args)) }`;
    const page = await openReady('', { bridge: `window.__saveError = 'No space left on device (os error 28)';${recordingBridge(overrides)}` });
    const notice = page.locator('#settings-notice');
    assert.equal(await notice.isVisible(), false);
    await page.selectOption('#output-format', 'png');
    await notice.waitFor({ state: 'visible' });
    assert.equal(await page.locator('#settings-notice-text').textContent(), '設定を保存できませんでした: No space left on device (os error 28)');
    assert.ok(page.problems.some((t) => t.includes('os error 28')), 'the console has it too');
    await page.evaluate(() => (window.__saveError = null));
    await page.selectOption('#output-format', 'avif');
    await notice.waitFor({ state: 'hidden' });
    assert.equal((await calls(page, 'save_settings')).length, 2);
    page.problems.length = 0;
    await page.close();
  });

  test('without updates the check controls are hidden and nothing is checked', async () => {
    const overrides = `{ get_bootstrap: async (args, m) => ({ ...(await m.invoke('get_bootstrap')), canUpdate: false }) }`;
    const page = await openReady('?update=1', { bridge: recordingBridge(overrides) });
    await page.locator('#advanced > summary').click();
    assert.equal(await page.locator('#version').textContent(), '0.1.0');
    assert.equal(await visible(page, '#version'), true);
    assert.equal(await visible(page, '#check-updates-row'), false);
    assert.equal(await visible(page, '#check-update'), false);
    await settled(page);
    assert.equal((await calls(page, 'check_update')).length, 0);
    assert.equal(await visible(page, '#update-notice'), false);
    await page.close();
  });

  test('inside the application the sample back end is never loaded', async () => {
    const { invoke } = await import('../js/mock.js');
    const bootstrap = JSON.stringify(await invoke('get_bootstrap'));
    const bridge = `window.__BRIDGE__ = {
      core: {
        invoke: async (command) => {
          if (command === 'save_settings') window.__saved = true;
          return command === 'get_bootstrap' ? ${bootstrap} : null;
        },
      },
      event: { listen: async () => () => {} },
    };`;
    session.browser.requests.length = 0;
    const page = await openReady('', { bridge });
    await page.selectOption('#output-format', 'png');
    await page.waitForFunction(() => window.__saved === true);
    assert.ok(session.browser.requests.includes('/js/app.js'));
    assert.ok(!session.browser.requests.includes('/js/mock.js'), session.browser.requests.join(' '));
    await page.close();
  });

  test('the page runs under the application content policy without a violation', async () => {
    const page = await openReady('?demo=done&update=1');
    await page.locator('#advanced > summary').click();
    await page.selectOption('#canvas-mode', 'size');
    await page.locator('#anchor button').first().click();
    await page.locator('#check-update').click();
    await page.locator('#status-text').filter({ hasText: '125件成功' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(page.problems, []);
    // The policy is really in force: an inline script is refused and reported.
    await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.append(script);
    });
    await page.waitForFunction(() => window.__violations.length > 0);
    assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
    page.problems.length = 0;
    await page.close();
  });
});

describe('screenshots', () => {
  const cases = [
    { name: 'light-idle', scheme: 'light', query: '' },
    { name: 'dark-idle', scheme: 'dark', query: '' },
    { name: 'light-summary', scheme: 'light', query: '?demo=done' },
    { name: 'dark-summary', scheme: 'dark', query: '?demo=done' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await mkdir(SHOTS, { recursive: true });
      const page = await openReady(c.query, { colorScheme: c.scheme });
      if (c.query) await page.locator('#problems').waitFor({ state: 'visible' });
      await page.screenshot({ path: path.join(SHOTS, `${c.name}.png`) });
      const barColor = await page.locator('#preset-bar').evaluate((el) => {
        const s = getComputedStyle(el);
        return [s.backgroundColor, s.color].join(' ');
      });
      assert.equal(barColor, 'rgb(28, 28, 28) rgb(255, 255, 255)', 'the preset bar stays dark');
      await page.close();
    });
  }
});
