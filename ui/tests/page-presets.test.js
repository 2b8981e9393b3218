// The preset bar in Chromium: selection, the dirty badge, storing, and the six
// menu actions with their dialogs and messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, recordingBridge, appState, calls, waitForCalls, settled } from './browser.js';

const session = useBrowser();
const openReady = session.openReady;

const BLOG = 'ブログ掲載用（長辺1200px・WebP）';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const optionTexts = (page) => page.locator('#preset option').evaluateAll((els) => els.map((e) => e.textContent));
const names = async (page) => (await appState(page)).presets.map((p) => p.name);

async function menu(page, action) {
  await page.locator('#preset-menu > summary').click();
  await page.locator(`#preset-menu [data-action="${action}"]`).click();
}

async function dialogShown(page) {
  await page.locator('#dialog').waitFor({ state: 'visible' });
  return {
    message: await page.locator('#dialog-message').textContent(),
    ok: await page.locator('#dialog-ok').textContent(),
    okClass: await page.locator('#dialog-ok').getAttribute('class'),
    cancel: (await page.locator('#dialog-cancel').isVisible()) ? await page.locator('#dialog-cancel').textContent() : null,
    input: (await page.locator('#dialog-input').isVisible()) ? await page.locator('#dialog-input').inputValue() : null,
  };
}

async function answer(page, how, text) {
  if (text !== undefined) await page.locator('#dialog-input').fill(text);
  if (how === 'ok') await page.locator('#dialog-ok').click();
  else if (how === 'enter') await page.locator('#dialog-input').press('Enter');
  else if (how === 'escape') await page.keyboard.press('Escape');
  else await page.locator('#dialog-cancel').click();
  await page.locator('#dialog').waitFor({ state: 'hidden' });
  await settled(page);
}

test('the bar at start and with ?preset=', async () => {
  const page = await openReady();
  assert.deepEqual(await optionTexts(page), [
    '（プリセットなし）',
    BLOG,
    'SNS投稿（1080×1080px・JPEG）',
    '写真軽量化（長辺1920px・JPEG）',
    '形式変換のみ（WebP）',
  ]);
  assert.equal(await page.locator('#preset').inputValue(), '');
  assert.equal(await page.locator('#preset-dirty').isVisible(), false);
  assert.equal(await page.locator('#preset-save').isDisabled(), true);
  await page.locator('#preset-menu > summary').click();
  const disabled = await page
    .locator('#preset-menu [data-action]')
    .evaluateAll((els) => els.map((e) => [e.dataset.action, e.disabled]));
  assert.deepEqual(disabled, [
    ['rename', true],
    ['duplicate', true],
    ['default', true],
    ['delete', true],
    ['import', false],
    ['export', false],
  ]);
  await page.close();

  const sns = await openReady('?preset=builtin-sns');
  assert.equal(await sns.locator('#preset').inputValue(), 'builtin-sns');
  assert.equal(await sns.locator('#resize-mode').inputValue(), 'fit');
  assert.equal(await sns.locator('#output-format').inputValue(), 'jpeg');
  assert.equal(await sns.locator('#canvas-mode').inputValue(), 'size');
  assert.equal(await sns.locator('#preset-dirty').isVisible(), false);
  await sns.close();
});

test('selecting, the dirty badge and storing over the preset', async () => {
  const page = await openReady('', { bridge: recordingBridge() });
  await page.selectOption('#output-format', 'png');
  await page.selectOption('#preset', 'builtin-blog');
  let state = await appState(page);
  assert.equal(state.selectedPresetId, 'builtin-blog');
  assert.equal(state.current.output.format, 'webp');
  assert.equal(state.current.resize.edge, 1200);
  assert.equal(await page.locator('#preset-dirty').isVisible(), false);

  await page.selectOption('#output-format', 'avif');
  assert.equal(await page.locator('#preset-dirty').isVisible(), true);
  assert.equal(await page.locator('#preset-save').isEnabled(), true);
  await page.selectOption('#output-format', 'webp');
  assert.equal(await page.locator('#preset-dirty').isVisible(), false, 'changing back hides the badge');

  await page.locator('#resize-edge').fill('800');
  await page.locator('#resize-edge').press('Tab');
  assert.equal(await page.locator('#preset-dirty').isVisible(), true);
  await page.locator('#preset-save').click();
  assert.equal(await page.locator('#preset-dirty').isVisible(), false);
  state = await appState(page);
  assert.equal(state.presets[0].settings.resize.edge, 800);

  await page.selectOption('#preset', '');
  state = await appState(page);
  assert.equal(state.selectedPresetId, null);
  assert.equal(state.current.resize.edge, 800, 'no preset keeps the current settings');
  assert.equal(await page.locator('#preset-save').isDisabled(), true);
  await page.waitForFunction(() =>
    window.__calls.some((c) => c.command === 'save_settings' && c.args.settings.presets[0].settings.resize.edge === 800),
  );
  await page.close();
});

test('storing as a new preset', async () => {
  const page = await openReady('?preset=builtin-blog', { bridge: recordingBridge() });
  await page.locator('#preset-save-as').click();
  let d = await dialogShown(page);
  assert.deepEqual(d, { message: '新しいプリセットの名前', ok: '保存', okClass: 'primary', cancel: 'キャンセル', input: `${BLOG} のコピー` });
  assert.equal(
    await page.locator('#dialog-input').evaluate((el) => el.selectionStart === 0 && el.selectionEnd === el.value.length),
    true,
    'the initial text is selected',
  );
  await answer(page, 'enter', '  私の設定  ');
  let state = await appState(page);
  assert.equal(state.presets.at(-1).name, '私の設定');
  assert.match(state.presets.at(-1).id, UUID);
  assert.equal(state.selectedPresetId, state.presets.at(-1).id);

  await page.locator('#preset-save-as').click();
  await dialogShown(page);
  await answer(page, 'ok', '私の設定');
  assert.equal((await names(page)).at(-1), '私の設定 (2)');

  const before = (await appState(page)).presets.length;
  for (const [how, text] of [['cancel'], ['escape'], ['ok', '   ']]) {
    await page.locator('#preset-save-as').click();
    await dialogShown(page);
    await answer(page, how, text);
    assert.equal((await appState(page)).presets.length, before, `${how} ${text ?? ''} adds nothing`);
  }
  await page.close();
});

test('rename', async () => {
  const page = await openReady('?preset=builtin-blog', { bridge: recordingBridge() });
  const rows = [
    { text: 'SNS投稿（1080×1080px・JPEG）', name: 'SNS投稿（1080×1080px・JPEG） (2)' },
    { text: 'SNS投稿（1080×1080px・JPEG） (2)', name: 'SNS投稿（1080×1080px・JPEG） (2)' }, // its own name
    { text: 'ブログ', name: 'ブログ' },
  ];
  for (const r of rows) {
    await menu(page, 'rename');
    const d = await dialogShown(page);
    assert.equal(d.message, 'プリセットの名前');
    assert.equal(d.input, (await names(page))[0]);
    await answer(page, 'ok', r.text);
    assert.equal((await names(page))[0], r.name, r.text);
  }
  assert.equal(await page.locator('#preset-menu').getAttribute('open'), null, 'the menu closed');
  await page.close();

  // A cancelled rename still saves: on a fresh page that has saved nothing.
  const fresh = await openReady('?preset=builtin-blog', { bridge: recordingBridge() });
  await menu(fresh, 'rename');
  await dialogShown(fresh);
  await answer(fresh, 'cancel');
  await waitForCalls(fresh, 'save_settings', 1);
  assert.equal((await names(fresh))[0], BLOG);
  await fresh.close();
});

test('a cancelled new-preset name saves nothing', async () => {
  const page = await openReady('?preset=builtin-blog', { bridge: recordingBridge() });
  await page.locator('#preset-save-as').click();
  await dialogShown(page);
  await answer(page, 'cancel');
  await page.waitForTimeout(600);
  assert.equal((await calls(page, 'save_settings')).length, 0);
  await page.close();
});

test('duplicate', async () => {
  const page = await openReady('?preset=builtin-blog');
  await page.selectOption('#output-format', 'png'); // not stored in the preset
  await menu(page, 'duplicate');
  await menu(page, 'duplicate');
  const state = await appState(page);
  assert.deepEqual(state.presets.slice(0, 3).map((p) => p.name), [BLOG, `${BLOG} のコピー (2)`, `${BLOG} のコピー`]);
  assert.equal(state.selectedPresetId, 'builtin-blog');
  assert.equal(state.presets[1].settings.output.format, 'webp', 'the stored settings are copied');
  assert.notEqual(state.presets[1].id, state.presets[2].id);
  await page.close();
});

test('start-up preset and delete', async () => {
  const page = await openReady('?preset=builtin-photo');
  await menu(page, 'default');
  let state = await appState(page);
  assert.equal(state.defaultPresetId, 'builtin-photo');
  assert.equal((await optionTexts(page))[3], '★ 写真軽量化（長辺1920px・JPEG）');
  assert.equal(await page.locator('#default-label').textContent(), '起動時に読み込むのをやめる');
  await menu(page, 'default');
  assert.equal((await appState(page)).defaultPresetId, null);
  assert.equal(await page.locator('#default-label').textContent(), '起動時に読み込む');
  await menu(page, 'default');

  await page.selectOption('#resize-mode', 'width');
  await menu(page, 'delete');
  const d = await dialogShown(page);
  assert.equal(d.message, 'プリセット「写真軽量化（長辺1920px・JPEG）」を削除しますか？');
  assert.equal(d.ok, '削除');
  assert.equal(d.okClass, 'danger');
  assert.equal(d.cancel, 'キャンセル');
  await answer(page, 'cancel');
  assert.equal((await appState(page)).presets.length, 4, 'a refusal deletes nothing');

  await menu(page, 'delete');
  await dialogShown(page);
  await answer(page, 'ok');
  state = await appState(page);
  assert.deepEqual(state.presets.map((p) => p.id), ['builtin-blog', 'builtin-sns', 'builtin-webp']);
  assert.equal(state.defaultPresetId, null);
  assert.equal(state.selectedPresetId, null);
  assert.equal(state.current.resize.mode, 'width', 'the settings stay in effect');
  assert.ok((await optionTexts(page)).every((t) => !t.startsWith('★')));
  assert.equal(await page.locator('#preset').inputValue(), '');
  await page.close();
});

test('import', async () => {
  const page = await openReady();
  for (const expected of ['読み込んだプリセット', '読み込んだプリセット (2)']) {
    await menu(page, 'import');
    const d = await dialogShown(page);
    assert.deepEqual(d, { message: '1件のプリセットを読み込みました。', ok: 'OK', okClass: 'primary', cancel: null, input: null });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'dialog-ok');
    await answer(page, 'ok');
    const state = await appState(page);
    const added = state.presets.at(-1);
    assert.equal(added.name, expected);
    assert.match(added.id, UUID, 'imported presets get new ids');
    assert.equal(added.settings.output.format, 'avif');
    assert.equal(state.selectedPresetId, null, 'not selected');
  }
  await page.close();
});

test('import answers and failures', async () => {
  const overrides = `{ import_presets: () => window.__importAnswer() }`;
  const page = await openReady('', { bridge: recordingBridge(overrides) });
  const rows = [
    {
      answer: `() => [{ id: 'builtin-blog', name: 'A', settings: {} }, { id: 'x', name: 'A', settings: {} }]`,
      message: '2件のプリセットを読み込みました。',
      added: ['A', 'A (2)'],
    },
    { answer: `() => []`, message: '読み込めるプリセットがありませんでした。', added: [] },
    {
      answer: `() => Promise.reject('プリセットのファイルとして読めませんでした。')`,
      message: 'プリセットのファイルとして読めませんでした。',
      added: [],
    },
    { answer: `() => null`, message: null, added: [] },
  ];
  for (const r of rows) {
    const before = (await appState(page)).presets;
    await page.evaluate(`window.__importAnswer = ${r.answer}`);
    await menu(page, 'import');
    if (r.message) {
      assert.equal((await dialogShown(page)).message, r.message);
      await answer(page, 'ok');
    } else {
      await settled(page);
      assert.equal(await page.locator('#dialog').isVisible(), false);
    }
    const after = (await appState(page)).presets;
    assert.deepEqual(after.slice(before.length).map((p) => p.name), r.added, r.answer);
    assert.ok(after.slice(before.length).every((p) => UUID.test(p.id)));
  }
  await page.close();
});

test('export', async () => {
  const page = await openReady('', { bridge: recordingBridge() });
  await menu(page, 'export');
  await settled(page);
  assert.equal(await page.locator('#dialog').isVisible(), false, 'nothing is shown');
  const exported = await calls(page, 'export_presets');
  assert.deepEqual(exported[0].args.presets.map((p) => p.id), ['builtin-blog', 'builtin-sns', 'builtin-photo', 'builtin-webp']);

  for (let i = 0; i < 4; i++) {
    await page.selectOption('#preset', { index: 1 });
    await menu(page, 'delete');
    await dialogShown(page);
    await answer(page, 'ok');
  }
  await menu(page, 'export');
  assert.equal((await dialogShown(page)).message, '書き出すプリセットがありません。');
  await answer(page, 'ok');
  assert.equal((await calls(page, 'export_presets')).length, 1);
  await page.close();
});

test('export failure and closing the menu from outside', async () => {
  const overrides = `{ export_presets: () => Promise.reject('書き込めません (os error 13)') }`;
  const page = await openReady('', { bridge: recordingBridge(overrides) });
  await menu(page, 'export');
  assert.equal((await dialogShown(page)).message, '書き込めません (os error 13)');
  await answer(page, 'ok');

  await page.locator('#preset-menu > summary').click();
  assert.equal(await page.locator('#preset-menu .menu-items').isVisible(), true);
  await page.locator('#status-text').click();
  assert.equal(await page.locator('#preset-menu .menu-items').isVisible(), false);
  await page.close();
});
