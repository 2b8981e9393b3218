// The page: start-up, settings binding, presets, the name preview, the
// conversion flow and the update notice. The whole AppSettings record lives in
// `state`; every edit goes straight into it and is saved 300 ms after the last.
import { invoke, listen, isApp } from './api.js';
import { $, h, formatNumber, formatBytes, baseName } from './dom.js';
import { askText, confirmDialog, showMessage } from './dialogs.js';

export let state = null;
export let boot = null;
export const custom = { aspect: false, color: false };
let saveTimer = null;
let overwriteAsking = false;

export const ASPECTS = ['1:1', '4:3', '3:2', '16:9', '3:4', '9:16'];
export const COLORS = ['#ffffff', '#000000', 'transparent'];
export const ANCHORS = ['topLeft', 'top', 'topRight', 'left', 'center', 'right', 'bottomLeft', 'bottom', 'bottomRight'];
export const ANCHOR_LABELS = {
  topLeft: '左上',
  top: '上',
  topRight: '右上',
  left: '左',
  center: '中央',
  right: '右',
  bottomLeft: '左下',
  bottom: '下',
  bottomRight: '右下',
};
const CHIPS = ['{name}', '{width}', '{height}', '{date}', '{time}', '{seq}', '{ext}'];

// Every number field of the page: the name a message gives it and, for a
// whole-number field, the first value beyond the back end's type. The back
// end refuses a whole settings record with a fraction, a negative number or
// a number beyond that type in any of these, so such a value never enters
// `state`; values the type holds go in as typed, in or out of the field's
// own range, and are clamped where they are used.
const U8 = 2 ** 8;
const U32 = 2 ** 32;
const U64 = 2 ** 64;
export const NUMBER_FIELDS = {
  'current.resize.width': { name: '幅', below: U32 },
  'current.resize.height': { name: '高さ', below: U32 },
  'current.resize.edge': { name: '長さ', below: U32 },
  'current.resize.percent': { name: '倍率' },
  'current.output.jpegQuality': { name: 'JPEGの品質', below: U8 },
  'current.output.webpQuality': { name: 'WebPの品質', below: U8 },
  'current.output.avifQuality': { name: 'AVIFの品質', below: U8 },
  'current.output.avifSpeed': { name: 'AVIFの速度', below: U8 },
  'current.canvas.padding': { name: '余白', below: U32 },
  'current.canvas.top': { name: '余白（上）', below: U32 },
  'current.canvas.bottom': { name: '余白（下）', below: U32 },
  'current.canvas.left': { name: '余白（左）', below: U32 },
  'current.canvas.right': { name: '余白（右）', below: U32 },
  'current.canvas.width': { name: 'サイズ（幅）', below: U32 },
  'current.canvas.height': { name: 'サイズ（高さ）', below: U32 },
  'current.canvas.aspectWidth': { name: '縦横比（幅）', below: U32 },
  'current.canvas.aspectHeight': { name: '縦横比（高さ）', below: U32 },
  parallel: { name: '同時に変換する数', below: U64 },
};

export function storable(path, value) {
  const below = NUMBER_FIELDS[path]?.below;
  if (below === undefined) return true;
  return Number.isInteger(value) && value >= 0 && value < below;
}

// ---------------------------------------------------------------------------
// Utilities

export function clone(value) {
  return JSON.parse(JSON.stringify(value));
}

export function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

export function getPath(path, root = state) {
  let value = root;
  for (const key of path.split('.')) {
    if (value === null || value === undefined) return undefined;
    value = value[key];
  }
  return value;
}

export function setPath(path, value, root = state) {
  const keys = path.split('.');
  const last = keys.pop();
  let target = root;
  for (const key of keys) target = target[key];
  target[last] = value;
}

function valueText(value) {
  if (value === undefined) return 'undefined';
  if (value === null) return 'null';
  return String(value);
}

export function matches(condition, root = state) {
  return condition.split('&').every((clause) => {
    const negated = clause.includes('!=');
    const separator = negated ? '!=' : '=';
    const at = clause.indexOf(separator);
    const path = (at < 0 ? clause : clause.slice(0, at)).trim();
    const values = at < 0 ? [] : clause.slice(at + separator.length).split(',');
    const hit = values.includes(valueText(getPath(path, root)));
    return negated ? !hit : hit;
  });
}

// ---------------------------------------------------------------------------
// Binding

// Number fields whose text the state cannot take (a fraction or a negative
// number in a whole-number field, a number beyond the back end's type, text
// that is no number yet), by path, with the number read from them. Such a
// field keeps its text and its mark until it is corrected or left, while the
// state holds the value from before the edit began; leaving puts that value
// back in the field. No conversion starts while any field is pending.
const pending = {
  fields: new Map(),
  // The stored value of each number field when it took the focus.
  before: new Map(),

  has(path) {
    return this.fields.has(path);
  },
  get any() {
    return this.fields.size > 0;
  },
  // The field holds a value the state takes again: it is no longer held back.
  settle(el) {
    this.fields.delete(el.dataset.bind);
  },
  begin(path) {
    this.before.set(path, getPath(path));
  },
  // Holds the field's text off the state; true when the state had to go back.
  hold(el, number) {
    const path = el.dataset.bind;
    this.fields.set(path, number);
    const before = this.before.has(path) ? this.before.get(path) : getPath(path);
    if (same(getPath(path), before)) return false;
    setPath(path, before);
    return true;
  },
  // The field is left: it shows what is stored again.
  leave(el) {
    this.before.delete(el.dataset.bind);
    this.fields.delete(el.dataset.bind);
    writeShown(el);
  },
  shownValue(path) {
    return this.fields.has(path) ? this.fields.get(path) : getPath(path);
  },
  // The one check before a command that starts a conversion: a conversion
  // takes the settings as the page shows them, or not at all. True, once the
  // message naming the field is read, when refused.
  async refuses() {
    for (const path of this.fields.keys()) {
      const el = document.querySelector(`input[type="number"][data-bind="${path}"]`);
      if (!el) continue;
      await showMessage(`「${NUMBER_FIELDS[path]?.name ?? path}」には${rangeText(el)}。いまの値では変換できません。`);
      return true;
    }
    return false;
  },
};

const boundNumber = (el) => el instanceof HTMLInputElement && el.type === 'number' && Boolean(el.dataset.bind);

function readControl(el) {
  if (el.type === 'checkbox') return el.checked;
  if (el.type === 'number') {
    const n = el.value.trim() === '' ? NaN : Number(el.value);
    return Number.isFinite(n) ? n : 0;
  }
  return el.value;
}

function writeControl(el, value) {
  // Never rewrite the field being typed in: the redraw of a keystroke would
  // move the caret or undo a half-typed number.
  if (el.tagName !== 'SELECT' && el === document.activeElement) return;
  writeShown(el, value);
}

function writeShown(el, value = getPath(el.dataset.bind)) {
  if (el.type === 'checkbox') el.checked = value === true;
  else el.value = value === null || value === undefined ? '' : String(value);
}

export function changed() {
  render();
  clearTimeout(saveTimer);
  saveTimer = setTimeout(save, 300);
}

// The save on its way to the back end, if any.
let saving = null;

function save() {
  saveTimer = null;
  const done = Promise.resolve()
    .then(() => invoke('save_settings', { settings: state }))
    .then(
      () => {
        if (notice === 'save') showNotice(null);
      },
      (err) => {
        console.error(err);
        // The start-up notice has said already that nothing is saved this time.
        if (!savesRefused) showNotice('save', `設定を保存できませんでした: ${String(err)}`);
      },
    )
    .finally(() => {
      if (saving === done) saving = null;
    });
  saving = done;
  return done;
}

// What is not saved yet goes to the back end now, and the promise settles
// once it is written: the window calls this before it closes.
function savePending() {
  if (saveTimer === null) return saving ?? Promise.resolve();
  clearTimeout(saveTimer);
  return save();
}

// The band under the preset bar that tells what became of the settings file:
// why the defaults are in use at start, or that a save failed. `notice` is its
// kind ("load" or "save"), or null while it is hidden.
let notice = null;
// The back end could not read the settings file and so keeps its hands off
// it: every save of this run fails, as the start-up notice says.
let savesRefused = false;

function showNotice(kind, text = '') {
  notice = kind;
  $('settings-notice').hidden = kind === null;
  $('settings-notice-text').textContent = text;
}

function showLoadProblem(problem) {
  if (!problem) return;
  if (problem.keptAs) {
    showNotice('load', `設定を読み込めなかったため、初期設定で開きました。元のファイルは ${problem.keptAs} に残してあります。`);
  } else {
    savesRefused = true;
    showNotice(
      'load',
      `${problem.path} を読み込めなかったため、初期設定で開きました（${problem.error}）。このファイルを守るため、設定の変更は保存しません。`,
    );
  }
}

export function render() {
  for (const el of document.querySelectorAll('[data-bind]')) {
    // A pending field keeps its text; one holding text that is no number
    // reads as empty, and writing that back would wipe what it shows.
    if (!pending.has(el.dataset.bind)) writeControl(el, getPath(el.dataset.bind));
  }
  // Ticked and still asking: the box stays ticked, the state stays off.
  if (overwriteAsking) $('allow-overwrite').checked = true;

  const canvas = state.current.canvas;
  const ratio = `${canvas.aspectWidth}:${canvas.aspectHeight}`;
  const aspect = !custom.aspect && ASPECTS.includes(ratio) ? ratio : 'custom';
  $('aspect-preset').value = aspect;
  $('aspect-custom').hidden = aspect !== 'custom';

  const colorKind = !custom.color && COLORS.includes(canvas.color) ? canvas.color : 'custom';
  $('canvas-color-kind').value = colorKind;
  const colorInput = $('canvas-color');
  colorInput.closest('.color-well').hidden = colorKind !== 'custom';
  if (colorKind === 'custom' && typeof canvas.color === 'string' && canvas.color.startsWith('#')) {
    colorInput.value = canvas.color;
  }

  // The group is one stop for the Tab key: the checked button (or the first,
  // when none is) takes the focus, the arrow keys move within.
  const anchors = [...$('anchor').children];
  const checkedAnchor = anchors.find((b) => b.dataset.anchor === canvas.anchor) ?? anchors[0];
  for (const button of anchors) {
    button.setAttribute('aria-checked', String(button.dataset.anchor === canvas.anchor));
    button.tabIndex = button === checkedAnchor ? 0 : -1;
  }

  for (const el of document.querySelectorAll('[data-show]')) el.hidden = !matches(el.dataset.show);

  for (const el of document.querySelectorAll('input[type="number"][data-bind]')) {
    const path = el.dataset.bind;
    // A field that the settings no longer show cannot be corrected: it is left.
    if (pending.has(path) && el.closest('[hidden]')) pending.leave(el);
    markRange(el, pending.shownValue(path));
  }

  renderPresetBar();
  renderNamePreview();
  renderAdvancedSummary();
}

// Numbers are stored as typed, in or out of range; a field whose value
// conversion would refuse or clamp says so, and names the range it takes.
const plainTitles = new Map();

function markRange(el, value) {
  if (!plainTitles.has(el)) plainTitles.set(el, el.title);
  const min = Number(el.min);
  const max = Number(el.max);
  const whole = el.step !== 'any';
  const ok = typeof value === 'number' && value >= min && value <= max && (!whole || Number.isInteger(value));
  if (ok) {
    el.removeAttribute('aria-invalid');
    if (plainTitles.get(el)) el.title = plainTitles.get(el);
    else el.removeAttribute('title');
    return;
  }
  el.setAttribute('aria-invalid', 'true');
  const range = rangeText(el);
  el.title = plainTitles.get(el) ? `${plainTitles.get(el)}：${range}` : range;
}

function rangeText(el) {
  const whole = el.step !== 'any';
  return `${formatNumber(Number(el.min))}〜${formatNumber(Number(el.max))}の${whole ? '整数' : '数'}を入力してください`;
}

// Arrow keys in the anchor grid move the choice as in a radio group: left and
// right step through the nine in reading order, up and down by a row, and
// both wrap around.
const ANCHOR_STEPS = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -3, ArrowDown: 3 };

function onAnchorKey(event) {
  const step = ANCHOR_STEPS[event.key];
  if (step === undefined || event.altKey || event.ctrlKey || event.metaKey) return;
  event.preventDefault();
  const at = Math.max(0, ANCHORS.indexOf(state.current.canvas.anchor));
  const next = ANCHORS[(at + step + ANCHORS.length) % ANCHORS.length];
  state.current.canvas.anchor = next;
  changed();
  $('anchor').querySelector(`[data-anchor="${next}"]`).focus();
}

// The preset menu from the keyboard: Escape closes it and gives the focus back
// to its button; leaving it with Tab closes it. Its title is taken away while
// it is open, as the tooltip would cover the items under the pointer.
function setupMenuKeys(menu) {
  const summary = menu.querySelector('summary');
  const title = summary.title;
  menu.addEventListener('toggle', () => {
    if (menu.open) summary.removeAttribute('title');
    else summary.title = title;
  });
  menu.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !menu.open) return;
    event.preventDefault();
    menu.open = false;
    summary.focus();
  });
  menu.addEventListener('focusout', (event) => {
    // Only a focus that lands elsewhere in the page counts: a click on an item
    // may blur without focusing it, and that click must still reach it.
    if (menu.open && event.relatedTarget instanceof Node && !menu.contains(event.relatedTarget)) menu.open = false;
  });
}

function setupControls() {
  setupBinding();
  setupAnchor();
  setupTemplateChips();
  setupAspectAndColour();
  setupOverwritePermission();
  setupDestination();
  setupPresetControls();
  setupConversionControls();
  $('check-update').addEventListener('click', () => checkForUpdateNow());
  $('settings-notice-close').addEventListener('click', () => showNotice(null));
}

// Every bound control writes each edit into `state`; a number field holds
// back what the state cannot take (see `pending`).
function setupBinding() {
  document.addEventListener('focusin', (event) => {
    if (boundNumber(event.target)) pending.begin(event.target.dataset.bind);
  });
  document.addEventListener('input', (event) => {
    const el = event.target instanceof Element ? event.target.closest('[data-bind]') : null;
    if (!el) return;
    // Turning on the overwrite of sources waits for its confirmation.
    if (el.id === 'allow-overwrite' && el.checked) return;
    const value = readControl(el);
    // Text that is no number yet (the "-" of "-5") is held back too, so that
    // typing a negative number does not store 0 on the way.
    const unreadable = el.type === 'number' && el.validity.badInput;
    if (el.type === 'number' && (unreadable || !storable(el.dataset.bind, value))) {
      if (pending.hold(el, unreadable ? NaN : value)) changed();
      else render();
      return;
    }
    pending.settle(el);
    setPath(el.dataset.bind, value);
    changed();
  });
  document.addEventListener('change', (event) => {
    // A field left empty shows 0, a number written in another form its plain form.
    if (boundNumber(event.target) && !pending.has(event.target.dataset.bind)) writeShown(event.target);
  });
  document.addEventListener('focusout', (event) => {
    const el = event.target;
    if (!boundNumber(el)) return;
    // The window losing the focus (to drag files in, say) leaves no field,
    // nor does the page's own message about it.
    if (!document.hasFocus() || $('dialog').contains(event.relatedTarget)) return;
    const left = pending.has(el.dataset.bind);
    pending.leave(el);
    if (left) render();
  });
}

function setupAnchor() {
  const anchor = $('anchor');
  for (const value of ANCHORS) {
    anchor.append(
      h('button', {
        type: 'button',
        role: 'radio',
        title: ANCHOR_LABELS[value],
        dataset: { anchor: value },
        onclick: () => {
          state.current.canvas.anchor = value;
          changed();
        },
      }),
    );
  }
  for (const button of anchor.children) button.setAttribute('role', 'radio');
  anchor.addEventListener('keydown', onAnchorKey);
}

function setupTemplateChips() {
  const template = $('template');
  for (const chip of CHIPS) {
    $('template-chips').append(
      h('button', {
        type: 'button',
        title: 'ファイル名に入れる',
        text: chip,
        onclick: () => {
          const end = template.selectionEnd ?? template.value.length;
          const start = template.selectionStart ?? end;
          template.setRangeText(chip, start, end, 'end');
          state.current.naming.template = template.value;
          template.focus();
          changed();
        },
      }),
    );
  }
}

function setupAspectAndColour() {
  $('aspect-preset').addEventListener('change', (event) => {
    const value = event.target.value;
    // Choosing a ratio in the select ends the custom mode again.
    custom.aspect = value === 'custom';
    if (value !== 'custom') {
      const [width, height] = value.split(':').map(Number);
      state.current.canvas.aspectWidth = width;
      state.current.canvas.aspectHeight = height;
    }
    changed();
  });

  $('canvas-color-kind').addEventListener('change', (event) => {
    const value = event.target.value;
    const canvas = state.current.canvas;
    custom.color = value === 'custom';
    if (value === 'custom') {
      if (!String(canvas.color).startsWith('#')) canvas.color = '#808080';
    } else {
      canvas.color = value;
    }
    changed();
  });

  $('canvas-color').addEventListener('input', (event) => {
    state.current.canvas.color = event.target.value;
    changed();
  });

  // A colour field's well stands in for it in the Tab order (WebKit leaves
  // colour fields out): Space or Return there opens the field's chooser.
  for (const well of document.querySelectorAll('.color-well')) {
    well.addEventListener('keydown', (event) => {
      if (event.target !== well || (event.key !== ' ' && event.key !== 'Enter')) return;
      if (event.altKey || event.ctrlKey || event.metaKey || event.repeat) return;
      event.preventDefault();
      well.querySelector('input[type="color"]').click();
    });
  }
}

// The permission takes effect only once confirmed: while the question is
// open, drops convert and saves store it off; a refusal leaves all as it was.
function setupOverwritePermission() {
  $('allow-overwrite').addEventListener('change', async (event) => {
    const box = event.target;
    if (!box.checked || overwriteAsking) return;
    overwriteAsking = true;
    let ok = false;
    try {
      ok = await confirmDialog(
        '元画像への上書きを許可しますか？\n\n同じ名前があるときの設定が「上書きする」で、書き出す名前が元画像と同じになる場合に、元画像を置き換えます。置き換えた画像は元に戻せません。',
        '許可する',
        true,
      );
    } finally {
      overwriteAsking = false;
    }
    if (ok) {
      state.allowOverwriteSource = true;
      changed();
    } else {
      // The dialog hands the focus back to the checkbox, and a focused control
      // is not redrawn, so clear it here.
      box.checked = false;
    }
  });
}

function setupDestination() {
  $('pick-destination').addEventListener('click', async () => {
    try {
      const folder = await invoke('pick_folder', {
        title: '保存先のフォルダを選択',
        folder: state.current.destination.folder || null,
      });
      if (folder) {
        state.current.destination.folder = folder;
        changed();
      }
    } catch (err) {
      console.error(err);
    }
  });
}

function setupPresetControls() {
  $('preset').addEventListener('change', (event) => selectPreset(event.target.value));
  $('preset-save').addEventListener('click', () => {
    const preset = selectedPreset();
    if (!preset) return;
    preset.settings = clone(state.current);
    changed();
  });
  $('preset-save-as').addEventListener('click', () => saveAsNewPreset());
  const menu = $('preset-menu');
  for (const item of menu.querySelectorAll('[data-action]')) {
    item.addEventListener('click', () => runPresetAction(item.dataset.action));
  }
  document.addEventListener('click', (event) => {
    if (menu.open && !menu.contains(event.target)) menu.open = false;
  });
  setupMenuKeys(menu);
}

function setupConversionControls() {
  const pickImages = $('pick-images');
  const pickFolder = $('pick-source-folder');
  // A click on a picker keeps the focus in a pending field, so that the
  // picker is refused instead of the field being left, and so reset, first.
  for (const button of [pickImages, pickFolder]) {
    button.addEventListener('mousedown', (event) => {
      if (pending.any) event.preventDefault();
    });
  }
  pickImages.addEventListener('click', async () => {
    if (await pending.refuses()) return;
    try {
      startConversion(await invoke('pick_images'));
    } catch (err) {
      await showMessage(String(err));
    }
  });
  pickFolder.addEventListener('click', async () => {
    if (await pending.refuses()) return;
    try {
      const folder = await invoke('pick_folder', { title: '変換する画像のフォルダを選択', folder: null });
      if (folder) startConversion([folder]);
    } catch (err) {
      await showMessage(String(err));
    }
  });
  $('cancel').addEventListener('click', cancelJobs);
  $('reveal').addEventListener('click', async () => {
    const path = lastSummary?.firstOutput;
    if (!path) return;
    try {
      await invoke('reveal_path', { path });
    } catch (err) {
      await showMessage(String(err));
    }
  });
}

// ---------------------------------------------------------------------------
// Presets

export function selectedPreset() {
  return state.presets.find((p) => p.id === state.selectedPresetId) ?? null;
}

export function newId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function uniqueName(name, presets = state.presets) {
  const taken = new Set(presets.map((p) => p.name));
  if (!taken.has(name)) return name;
  for (let n = 2; ; n++) {
    const candidate = `${name} (${n})`;
    if (!taken.has(candidate)) return candidate;
  }
}

const PRESET_BOUND_ACTIONS = ['rename', 'duplicate', 'default', 'delete'];

export function renderPresetBar() {
  const select = $('preset');
  select.replaceChildren(
    h('option', { value: '', text: '（プリセットなし）' }),
    ...state.presets.map((p) =>
      h('option', { value: p.id, text: (p.id === state.defaultPresetId ? '★ ' : '') + p.name }),
    ),
  );
  const preset = selectedPreset();
  select.value = preset ? preset.id : '';

  const dirty = preset !== null && !same(preset.settings, state.current);
  $('preset-dirty').hidden = !dirty;
  $('preset-save').disabled = !dirty;

  for (const item of $('preset-menu').querySelectorAll('[data-action]')) {
    if (PRESET_BOUND_ACTIONS.includes(item.dataset.action)) item.disabled = preset === null;
  }
  $('default-label').textContent =
    preset !== null && preset.id === state.defaultPresetId ? '起動時に読み込むのをやめる' : '起動時に読み込む';
}

export function selectPreset(id) {
  const preset = state.presets.find((p) => p.id === id) ?? null;
  state.selectedPresetId = preset ? preset.id : null;
  if (preset) {
    state.current = clone(preset.settings);
    custom.aspect = false;
    custom.color = false;
  }
  changed();
}

export async function saveAsNewPreset() {
  const selected = selectedPreset();
  const name = await askText('新しいプリセットの名前', selected ? `${selected.name} のコピー` : '');
  if (!name) return;
  const preset = { id: newId(), name: uniqueName(name), settings: clone(state.current) };
  state.presets.push(preset);
  state.selectedPresetId = preset.id;
  changed();
}

export const presetActions = {
  async rename(preset) {
    if (!preset) return;
    const name = await askText('プリセットの名前', preset.name);
    if (name && name !== preset.name) preset.name = uniqueName(name);
  },
  async duplicate(preset) {
    if (!preset) return;
    const copy = { id: newId(), name: uniqueName(`${preset.name} のコピー`), settings: clone(preset.settings) };
    state.presets.splice(state.presets.indexOf(preset) + 1, 0, copy);
  },
  async default(preset) {
    if (!preset) return;
    state.defaultPresetId = state.defaultPresetId === preset.id ? null : preset.id;
  },
  async delete(preset) {
    if (!preset) return;
    if (!(await confirmDialog(`プリセット「${preset.name}」を削除しますか？`, '削除', true))) return;
    state.presets.splice(state.presets.indexOf(preset), 1);
    if (state.defaultPresetId === preset.id) state.defaultPresetId = null;
    state.selectedPresetId = null;
  },
  async import() {
    await takeImported(await invoke('import_presets'));
  },
  async export() {
    if (state.presets.length === 0) {
      await showMessage('書き出すプリセットがありません。');
      return;
    }
    await invoke('export_presets', { presets: state.presets });
  },
};

// The presets `import_presets` answered, null when its panel was cancelled.
async function takeImported(imported) {
  if (imported === null || imported === undefined) return;
  if (imported.length === 0) {
    await showMessage('読み込めるプリセットがありませんでした。');
    return;
  }
  for (const item of imported) {
    state.presets.push({ ...clone(item), id: newId(), name: uniqueName(item.name) });
  }
  await showMessage(`${imported.length}件のプリセットを読み込みました。`);
}

export async function runPresetAction(action) {
  const menu = $('preset-menu');
  const button = menu.querySelector('summary');
  menu.open = false;
  // The item goes with the closed menu: a dialog hands the focus back to the
  // menu's button instead, and so does the end of a native one.
  button.focus();
  try {
    await presetActions[action](selectedPreset());
  } catch (err) {
    await showMessage(String(err));
  }
  changed();
  if (document.activeElement === document.body || document.activeElement === null) button.focus();
}

// ---------------------------------------------------------------------------
// Name preview and the advanced summary

const pad = (n, width = 2) => String(n).padStart(width, '0');

export function previewName(template, format, defaultTemplate, now = new Date()) {
  let text = String(template ?? '').trim();
  if (!text) text = defaultTemplate;
  if (!text.includes('{ext}')) text += '.{ext}';
  const fields = {
    name: 'photo',
    width: '1200',
    height: '800',
    seq: '001',
    ext: format === 'keep' || format === 'jpeg' ? 'jpg' : String(format),
    date: `${pad(now.getFullYear(), 4)}${pad(now.getMonth() + 1)}${pad(now.getDate())}`,
    time: `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`,
  };
  text = text.replace(/\{(\w+)\}/g, (field, word) => (Object.hasOwn(fields, word) ? fields[word] : field));
  return text.replace(/[\\/:*?"<>|]/g, '_');
}

export function renderNamePreview() {
  const c = state.current;
  const name = previewName(c.naming.template, c.output.format, boot.defaults.template);
  // The extension stays whole when the name has to wrap.
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? name.slice(dot) : '';
  $('name-preview').replaceChildren(
    h('span', { class: 'whole', text: 'photo.jpg' }),
    ' → ',
    name.slice(0, name.length - ext.length),
    ...(ext ? [h('span', { class: 'whole', text: ext })] : []),
  );
}

const METADATA_PIECES = { keep: 'EXIFを保持', stripGps: 'GPSだけ削除', stripAll: 'EXIFを削除' };

export function advancedSummary(settings) {
  const pieces = [
    METADATA_PIECES[settings.current.metadata.mode],
    settings.recursive ? 'サブフォルダも処理' : 'フォルダの直下だけ処理',
  ];
  if (settings.allowOverwriteSource) pieces.push('元画像への上書きを許可');
  return pieces.filter(Boolean).join(' ・ ');
}

export function renderAdvancedSummary() {
  $('advanced-summary').textContent = advancedSummary(state);
}

// ---------------------------------------------------------------------------
// Conversion flow

export let active = 0;
let lastSummary = null;
let progress = null;
// The jobs finished since the page last had none running, as one summary:
// the status after jobs run back to back covers all of them.
let batch = null;
// The jobs a click on the cancel button stopped, by id, until they end. A
// job queued after the click is not among them: the button serves it at once.
const stoppingIds = new Set();
const SCANNING = { kind: 'scanning' };
// The page follows every job of the back end, by id, whoever asked for it
// (a page that was there before this one, say): a job counts from its first
// sign (the answer of `convert`, or any of its events) until its "finished",
// which may come before the answer.
const runningIds = new Set();
const finishedIds = new Set();

function noteJob(id) {
  if (id === undefined || id === null || runningIds.has(id) || finishedIds.has(id)) return;
  runningIds.add(id);
  active += 1;
  if (active === 1) progress = SCANNING;
}

const LABELS = {
  failed: '失敗',
  skipped: 'スキップ',
  converted: '成功',
};

export function countsText(r) {
  return `${formatNumber(r.converted)}件成功・${formatNumber(r.skipped)}件スキップ・${formatNumber(r.failed)}件失敗`;
}

// Rounded to the nearest whole per cent, halves upwards. Worked on the byte
// counts as integers: (out / in - 1) * 100 in floating point misses exact
// halves such as 1,005,000 against 1,000,000.
export function changePercentText(inputBytes, outputBytes) {
  const change = Math.floor((200 * (outputBytes - inputBytes) + inputBytes) / (2 * inputBytes));
  return change > 0 ? `+${change}` : String(change);
}

export function setupDrop() {
  const body = document.body;
  if (isApp) {
    listen('drag-enter', () => body.classList.add('dragging'));
    listen('drag-leave', () => body.classList.remove('dragging'));
    listen('drag-drop', (payload) => {
      body.classList.remove('dragging');
      startConversion(payload?.paths);
    });
    return;
  }
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    body.classList.add('dragging');
  });
  document.addEventListener('dragleave', (event) => {
    if (!event.relatedTarget) body.classList.remove('dragging');
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    body.classList.remove('dragging');
    startConversion([...(event.dataTransfer?.files ?? [])].map((file) => file.name));
  });
}

export async function startConversion(paths) {
  if (!paths || paths.length === 0) return;
  if (await pending.refuses()) return;
  const options = {
    settings: clone(state.current),
    recursive: state.recursive,
    allowOverwriteSource: state.allowOverwriteSource,
    parallel: state.parallel,
  };
  let answer;
  try {
    answer = await invoke('convert', { paths, options });
  } catch (err) {
    await showMessage(String(err));
    return;
  }
  if (answer === null || answer === undefined) return;
  const id = answer.jobId;
  if (id === undefined || id === null) {
    active += 1;
    if (active === 1) progress = SCANNING;
  } else {
    noteJob(id);
  }
  renderStatus();
}

// One summary for several jobs: counts and sizes add up, the problems follow
// in job order, and the first output is that of the last job that had one.
export function addSummary(into, s) {
  const problems = s.problems ?? [];
  if (!into) return { ...s, problems: [...problems] };
  return {
    total: into.total + s.total,
    converted: into.converted + s.converted,
    skipped: into.skipped + s.skipped,
    failed: into.failed + s.failed,
    cancelled: into.cancelled || s.cancelled,
    inputBytes: into.inputBytes + s.inputBytes,
    outputBytes: into.outputBytes + s.outputBytes,
    problems: [...into.problems, ...problems],
    firstOutput: s.firstOutput || into.firstOutput,
  };
}

export function onJobEvent(event) {
  if (event.kind === 'finished') {
    const id = event.jobId;
    if (id === undefined || id === null) active = Math.max(0, active - 1);
    else if (runningIds.delete(id)) active -= 1;
    if (id !== undefined && id !== null) finishedIds.add(id);
    const stopped = stoppingIds.delete(id);
    if (event.summary) batch = addSummary(batch, event.summary);
    // The jobs one click stopped make a batch of their own: the jobs queued
    // after it are summed up apart, and their summary is the one shown.
    if (active === 0 || (stopped && stoppingIds.size === 0)) endBatch();
    if (active === 0) stoppingIds.clear();
    progress = active > 0 ? SCANNING : null;
  } else {
    noteJob(event.jobId);
    if (event.kind !== 'started' && event.kind !== 'queued') progress = event;
  }
  renderStatus();
}

function endBatch() {
  // A batch without inputs (say, jobs cancelled while they waited)
  // replaces no summary already shown.
  if (batch && (batch.total > 0 || !lastSummary)) lastSummary = batch;
  batch = null;
}

function cancelJobs() {
  if (active <= stoppingIds.size) return;
  const stopping = [...runningIds].filter((id) => !stoppingIds.has(id));
  // The running files finish first, which can take seconds: say so at once.
  for (const id of stopping) stoppingIds.add(id);
  renderStatus();
  Promise.resolve()
    .then(() => invoke('cancel_jobs'))
    .catch((err) => {
      console.error(err);
      for (const id of stopping) stoppingIds.delete(id);
      renderStatus();
    });
}

// The jobs the back end still has when the page starts: a page loaded again
// while they run (after its web process ended, say) follows them as before.
function adoptJobs(unfinished) {
  for (const job of unfinished?.jobs ?? []) {
    noteJob(job.jobId);
    if (job.cancelled) stoppingIds.add(job.jobId);
  }
  if (active > 0) progress = unfinished.progress ?? SCANNING;
}

const SOURCE_FOLDER_TITLE = '変換する画像のフォルダを選択';
const DESTINATION_TITLE = '保存先のフォルダを選択';

// The answer to a call of a page that has gone (its web process ended while
// a chooser was open): this page takes it as that page would have.
export function onLateAnswer(late) {
  if (!late || late.error !== undefined) {
    if (late) console.error(late.error);
    return;
  }
  const { command, args, value } = late;
  if (command === 'pick_images') startConversion(value);
  else if (command === 'convert') {
    noteJob(value?.jobId);
    renderStatus();
  } else if (command === 'pick_folder' && value) {
    if (args?.title === SOURCE_FOLDER_TITLE) startConversion([value]);
    else if (args?.title === DESTINATION_TITLE) {
      state.current.destination.folder = value;
      changed();
    }
  } else if (command === 'import_presets') {
    takeImported(value).then(changed, (err) => showMessage(String(err)));
  }
}

// The detail line's pieces, by default joined by an ideographic space: a
// narrow window wraps the line between them and never inside one.
function showPieces(el, pieces, gap = '\u3000') {
  const nodes = [];
  pieces.forEach((piece, i) => {
    if (i > 0 && gap) nodes.push(gap);
    if (piece) nodes.push(h('span', { text: piece }));
  });
  el.replaceChildren(...nodes);
}

export function renderStatus() {
  const running = active > 0;
  const container = $('progress');
  const bar = $('progress-bar');
  const status = $('status-text');
  const detail = $('status-detail');
  const problems = $('problems');
  container.hidden = !running;
  $('cancel').hidden = !running;
  const stopping = stoppingIds.size > 0;
  $('cancel').disabled = running && active <= stoppingIds.size;
  $('reveal').hidden = running || !lastSummary?.firstOutput;

  if (running) {
    const note = active > 1 ? [`（あと${active - 1}回分のドロップが待っています）`] : [];
    if (!progress || progress.kind === 'scanning') {
      container.classList.add('indeterminate');
      bar.style.width = '';
      status.textContent = 'ファイルを検索しています';
      // The note's space stays in front of it, as in the running display.
      showPieces(detail, note.length ? ['', ...note] : []);
    } else {
      container.classList.remove('indeterminate');
      bar.style.width = `${progress.total > 0 ? (progress.done / progress.total) * 100 : 100}%`;
      status.textContent = `${formatNumber(progress.done)} / ${formatNumber(progress.total)}件処理中`;
      showPieces(detail, [countsText(progress), ...note]);
    }
    if (stopping) status.textContent = '中断しています…';
    problems.hidden = true;
    return;
  }

  if (!lastSummary) {
    status.textContent = '画像をドロップしてください';
    showPieces(detail, ['画像かフォルダをこのウィンドウにドロップすると、', '上の設定ですぐに変換します'], '');
    problems.hidden = true;
    return;
  }

  const s = lastSummary;
  if (s.cancelled) status.textContent = '処理を中断しました';
  else if (s.total === 0) status.textContent = '対象の画像がありませんでした';
  else status.textContent = countsText(s);

  const pieces = [];
  if (s.cancelled && s.total > 0) pieces.push(countsText(s));
  if (s.converted > 0 && s.inputBytes > 0) {
    pieces.push(
      `${formatBytes(s.inputBytes)} → ${formatBytes(s.outputBytes)}（${changePercentText(s.inputBytes, s.outputBytes)}%）`,
    );
  }
  pieces.push('続けてドロップできます');
  showPieces(detail, pieces);

  const entries = s.problems ?? [];
  if (entries.length === 0) {
    problems.hidden = true;
    return;
  }
  problems.hidden = false;
  problems.open = entries.some((p) => p.status === 'failed');
  $('problems-summary').textContent = `スキップ・失敗などの内訳（${formatNumber(entries.length)}件）`;
  $('problem-list').replaceChildren(
    ...entries.map((p) =>
      h(
        'li',
        {},
        h('span', { class: p.status, text: LABELS[p.status] ?? String(p.status) }),
        h('span', { class: 'name', text: baseName(p.path), title: p.path }),
        h('span', { class: 'reason', text: p.message ?? '' }),
      ),
    ),
  );
}

// ---------------------------------------------------------------------------
// Update notice

export const UPDATE_CHECK_INTERVAL = 24 * 60 * 60 * 1000;

export function showUpdate(version) {
  const notice = $('update-notice');
  if (!version) {
    notice.hidden = true;
    return;
  }
  notice.hidden = false;
  $('update-text').textContent = `新しいバージョン ${version} があります`;
  $('update-install').onclick = () => installUpdate(version);
}

export async function checkForUpdate() {
  if (!boot.canUpdate || !state.checkForUpdates) return;
  try {
    const info = await invoke('check_update');
    showUpdate(info?.version);
  } catch {
    // Silent on purpose: a missing network must not bring up an error a day.
  }
}

export async function checkForUpdateNow() {
  const result = $('check-result');
  result.textContent = '確認しています…';
  try {
    const info = await invoke('check_update');
    const version = info?.version;
    showUpdate(version);
    result.textContent = version ? `新しいバージョン ${version} があります` : '最新のバージョンです';
  } catch (err) {
    result.textContent = String(err);
  }
}

export async function installUpdate(version) {
  if (active > 0) {
    await showMessage('変換が終わってから、もう一度更新してください。');
    return;
  }
  const ok = await confirmDialog(
    `バージョン ${version} に更新します。ダウンロードが終わると、アプリが自動で再起動します。`,
    '更新して再起動',
  );
  if (!ok) return;
  const button = $('update-install');
  const text = $('update-text');
  button.disabled = true;
  text.textContent = `バージョン ${version} をダウンロードしています…`;
  try {
    await invoke('install_update');
  } catch (err) {
    button.disabled = false;
    text.textContent = `新しいバージョン ${version} があります`;
    await showMessage(String(err));
  }
}

// ---------------------------------------------------------------------------
// Start

async function main() {
  try {
    // Listening before the state is read: an event sent after the back end
    // answers is never missed. Until the page has set up, events wait.
    const early = [];
    let following = false;
    await listen('job', (event) => (following ? onJobEvent(event) : early.push(event))).ready;
    boot = await invoke('get_bootstrap');
    state = boot.settings;
    showLoadProblem(boot.settingsProblem);
    $('parallel').max = String(boot.defaults.maxParallel);
    setupControls();
    Object.defineProperty(window, '__PIXMILL_SAVE_PENDING__', { value: savePending });
    setupDrop();
    adoptJobs(boot.unfinishedJobs);
    following = true;
    for (const event of early.splice(0)) onJobEvent(event);
    render();
    renderStatus();
    // The page takes input only now that it holds the state.
    $('app').inert = false;
    listen('late-answer', onLateAnswer);
    $('version').textContent = boot.version;
    if (!boot.canUpdate) {
      $('check-updates-row').hidden = true;
      $('check-update').hidden = true;
    }
    checkForUpdate();
    setInterval(checkForUpdate, UPDATE_CHECK_INTERVAL);
  } catch (err) {
    console.error(err);
    $('status-text').textContent = `起動できませんでした: ${String(err)}`;
  }
}

// Without a document (the unit tests under node) only the helpers are wanted.
if (typeof document !== 'undefined') main();
