// The page's pure helpers, run under node without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatBytes, formatNumber, baseName } from '../js/dom.js';
import { matches, uniqueName, previewName, countsText, changePercentText, advancedSummary } from '../js/app.js';

test('formatBytes', () => {
  const cases = [
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'], // 1.25: the half goes up
    [1075, '1.0 KB'], // 1.0498
    [1126, '1.1 KB'],
    [102400, '100 KB'],
    [102348, '99.9 KB'],
    [1048575, '1024 KB'], // still below 1024 before rounding
    [1048576, '1.0 MB'],
    [412_600_000, '393 MB'],
    [38_900_000, '37.1 MB'],
    [1024 ** 3 * 5.5, '5.5 GB'],
    [1024 ** 4, '1.0 TB'],
    [1024 ** 5 * 3, '3072 TB'], // no unit beyond TB
  ];
  for (const [bytes, text] of cases) assert.equal(formatBytes(bytes), text, `${bytes} bytes`);
});

test('formatNumber', () => {
  const cases = [
    [0, '0'],
    [999, '999'],
    [1000, '1,000'],
    [1234567, '1,234,567'],
    [1.5, '1.5'],
    [1234.56789, '1,234.568'],
    [-1234, '-1,234'],
  ];
  for (const [n, text] of cases) assert.equal(formatNumber(n), text, String(n));
});

test('baseName', () => {
  const cases = [
    ['/Users/me/Pictures/IMG_1.jpg', 'IMG_1.jpg'],
    ['C:\\Users\\me\\photo.png', 'photo.png'],
    ['mixed/dir\\last.gif', 'last.gif'],
    ['plain.jpg', 'plain.jpg'],
    ['/Users/me/folder/', ''],
    ['', ''],
  ];
  for (const [path, name] of cases) assert.equal(baseName(path), name, path);
});

test('data-show conditions', () => {
  const state = {
    current: { resize: { mode: 'fit' }, destination: { mode: 'ask' }, output: { webpLossless: false }, extra: null },
    recursive: true,
    parallel: 4,
  };
  const cases = [
    ['current.resize.mode=width,fit', true],
    ['current.resize.mode=width,height', false],
    ['current.resize.mode!=none', true],
    ['current.resize.mode!=fit,none', false],
    [' current.resize.mode =fit', true], // the path is trimmed
    ['current.resize.mode= fit', false], // values are not
    ['current.output.webpLossless=false', true],
    ['current.output.webpLossless=true', false],
    ['parallel=4', true],
    ['current.extra=null', true],
    ['current.nothing=undefined', true],
    ['missing.deeper.path=undefined', true],
    ['missing.deeper.path!=x', true],
    ['current.destination.mode=folder,ask&recursive=true', true],
    ['current.destination.mode=folder,ask&recursive=false', false],
    ['current.destination.mode=folder&recursive=true', false],
  ];
  for (const [condition, expected] of cases) assert.equal(matches(condition, state), expected, condition);
});

test('uniqueName', () => {
  const presets = ['A', 'B', 'B (2)', 'C (2)', 'D', 'D (2)', 'D (4)'].map((name) => ({ name }));
  const cases = [
    ['new', 'new'],
    ['A', 'A (2)'],
    ['B', 'B (3)'],
    ['C', 'C'],
    ['D', 'D (3)'],
    ['a', 'a'], // exact comparison
    ['A ', 'A '],
  ];
  for (const [name, expected] of cases) assert.equal(uniqueName(name, presets), expected, name);
});

test('name preview', () => {
  const now = new Date(2024, 2, 7, 9, 5, 3);
  const def = '{name}_converted.{ext}';
  const cases = [
    ['{name}_converted.{ext}', 'webp', 'photo_converted.webp'],
    ['{name}_converted.{ext}', 'keep', 'photo_converted.jpg'],
    ['{name}_converted.{ext}', 'jpeg', 'photo_converted.jpg'],
    ['{name}_converted.{ext}', 'png', 'photo_converted.png'],
    ['', 'avif', 'photo_converted.avif'],
    ['   ', 'keep', 'photo_converted.jpg'],
    ['{name}', 'keep', 'photo.jpg'],
    ['  {name}  ', 'png', 'photo.png'],
    ['{Name}_{size}.{ext}', 'keep', '{Name}_{size}.jpg'],
    ['{name}:{width}/{height}', 'keep', 'photo_1200_800.jpg'],
    ['a\\b*c?d"e<f>g|h.{ext}', 'png', 'a_b_c_d_e_f_g_h.png'],
    ['{seq}-{date}-{time}.{ext}', 'webp', '001-20240307-090503.webp'],
    ['{{name}}.{ext}', 'keep', '{photo}.jpg'],
    ['{ext}{name}', 'keep', 'jpgphoto'],
  ];
  for (const [template, format, expected] of cases) {
    assert.equal(previewName(template, format, def, now), expected, `${template} / ${format}`);
  }
});

test('field values are not read again as fields', () => {
  // A default template that itself holds braces proves the single pass.
  assert.equal(previewName('', 'keep', '{name}{ext}', new Date()), 'photojpg');
});

test('countsText', () => {
  const cases = [
    [{ converted: 33, skipped: 4, failed: 3 }, '33件成功・4件スキップ・3件失敗'],
    [{ converted: 0, skipped: 0, failed: 0 }, '0件成功・0件スキップ・0件失敗'],
    [{ converted: 12345, skipped: 1000, failed: 1 }, '12,345件成功・1,000件スキップ・1件失敗'],
  ];
  for (const [record, text] of cases) assert.equal(countsText(record), text);
});

test('size change in per cent', () => {
  const cases = [
    [1_000_000, 250_000, '-75'],
    [1_000_000, 1_300_000, '+30'],
    [1_000_000, 1_000_000, '0'],
    [1_000_000, 1_005_000, '+1'], // +0.5 goes up
    [1_000_000, 995_000, '0'], // -0.5 goes up as well, and shows no sign
    [1_000_000, 994_000, '-1'],
    [412_600_000, 38_900_000, '-91'],
    [3, 9, '+200'],
  ];
  for (const [input, output, text] of cases) assert.equal(changePercentText(input, output), text, `${input} → ${output}`);
});

test('advanced summary', () => {
  const make = (mode, recursive, allow) => ({ current: { metadata: { mode } }, recursive, allowOverwriteSource: allow });
  const cases = [
    [make('keep', false, true), 'EXIFを保持 ・ フォルダの直下だけ処理 ・ 元画像への上書きを許可'],
    [make('stripGps', true, false), 'GPSだけ削除 ・ サブフォルダも処理'],
    [make('stripAll', false, false), 'EXIFを削除 ・ フォルダの直下だけ処理'],
  ];
  for (const [settings, text] of cases) assert.equal(advancedSummary(settings), text);
});
