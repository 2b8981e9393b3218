// The conversion flow and the update notice in Chromium, against the sample
// back end and against stand-in bridges that answer late or fail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, recordingBridge, calls, waitForCalls, settled } from './browser.js';

const session = useBrowser();
const openReady = session.openReady;

const text = (page, id) => page.locator(`#${id}`).textContent();
const shown = (page, id) => page.locator(`#${id}`).isVisible();

// A drop of files as a plain browser delivers it.
function drop(page, names) {
  return page.evaluate((list) => {
    const data = new DataTransfer();
    for (const name of list) data.items.add(new File(['x'], name));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, names);
}

const idle = (page) => page.waitForFunction(() => document.getElementById('cancel').hidden);

test('a sample job of 40 files from a drop to its summary', async () => {
  // "12abc" is not a number of files: the sample job keeps its 40.
  const page = await openReady('?files=12abc');
  await page.evaluate(() => document.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true })));
  assert.equal(await page.evaluate(() => document.body.classList.contains('dragging')), true);
  // Taken in the page whenever the status changes while scanning: the phase
  // is short, and a polling check can miss it on a busy machine.
  await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    window.scanningSeen = null;
    window.runningSeen = null;
    new MutationObserver(() => {
      if (!window.runningSeen && $('status-text').textContent.endsWith('件処理中')) {
        window.runningSeen = {
          status: $('status-text').textContent,
          detail: $('status-detail').textContent,
          width: $('progress-bar').style.width,
          cls: $('progress').className,
        };
      }
      if ($('status-text').textContent !== 'ファイルを検索しています') return;
      window.scanningSeen = {
        cls: $('progress').className,
        progress: !$('progress').hidden,
        cancel: !$('cancel').hidden,
        reveal: !$('reveal').hidden,
        detail: $('status-detail').textContent,
        width: $('progress-bar').style.width,
      };
    }).observe(document.getElementById('status'), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await drop(page, ['a.jpg', 'b.png']);
  assert.equal(await page.evaluate(() => document.body.classList.contains('dragging')), false);

  const scanning = await (await page.waitForFunction(() => window.scanningSeen)).jsonValue();
  assert.deepEqual(scanning, { cls: 'progress indeterminate', progress: true, cancel: true, reveal: false, detail: '', width: '' });

  const during = await (await page.waitForFunction(() => window.runningSeen)).jsonValue();
  const done = Number(/^(\d+) \/ 40件処理中$/.exec(during.status)?.[1]);
  assert.ok(done >= 1 && done <= 40, during.status);
  assert.match(during.detail, /^\d+件成功・\d+件スキップ・\d+件失敗$/);
  assert.ok(during.width.endsWith('%'));
  assert.equal(during.cls, 'progress');

  await idle(page);
  assert.equal(await text(page, 'status-text'), '33件成功・4件スキップ・3件失敗');
  assert.equal(await text(page, 'status-detail'), '107 MB → 19.2 MB（-82%）\u3000続けてドロップできます');
  assert.equal(await shown(page, 'progress'), false);
  assert.equal(await shown(page, 'reveal'), true);
  assert.equal(await page.locator('#problems').getAttribute('open'), '', 'opened: it holds failures');
  assert.equal(await text(page, 'problems-summary'), 'スキップ・失敗などの内訳（7件）');
  const entries = await page.locator('#problem-list li').evaluateAll((items) =>
    items.map((li) => [...li.children].map((c) => `${c.className}|${c.textContent}|${c.title}`)),
  );
  assert.equal(entries.length, 7);
  assert.deepEqual(entries[0], ['skipped|スキップ|', 'name|IMG_1003.gif|/Users/me/Pictures/IMG_1003.gif', 'reason|アニメーション画像には対応していません|']);
  assert.deepEqual(entries[1], [
    'failed|失敗|',
    'name|IMG_1005.png|/Users/me/Pictures/IMG_1005.png',
    'reason|画像を読み込めませんでした（破損しているか、途中で切れています）|',
  ]);
  await page.close();
});

test('the finished demo summary, and reveal', async () => {
  const page = await openReady('?demo=done', { bridge: recordingBridge() });
  await page.locator('#problems').waitFor({ state: 'visible' });
  assert.equal(await text(page, 'status-text'), '125件成功・2件スキップ・1件失敗');
  assert.equal(await text(page, 'status-detail'), '393 MB → 37.1 MB（-91%）\u3000続けてドロップできます');
  assert.equal(await text(page, 'problems-summary'), 'スキップ・失敗などの内訳（3件）');
  assert.deepEqual(
    await page.locator('#problem-list li').evaluateAll((items) => items.map((li) => li.textContent)),
    [
      'スキップIMG_2041.gifアニメーション画像には対応していません',
      'スキップlogo.webp変換の必要がありません（形式も寸法も変わりません）',
      '失敗IMG_2077.jpg画像を読み込めませんでした（破損しているか、途中で切れています）',
    ],
  );
  await page.locator('#reveal').click();
  await waitForCalls(page, 'reveal_path', 1);
  assert.deepEqual((await calls(page, 'reveal_path')).map((c) => c.args), [{ path: '/Users/me/Pictures/旅行/IMG_2001_converted.webp' }]);
  await page.close();
});

// A job summary as the back end sends it, with the fields a case names.
const summaryOf = (fields) => ({
  total: 0,
  converted: 0,
  skipped: 0,
  failed: 0,
  cancelled: false,
  inputBytes: 0,
  outputBytes: 0,
  problems: [],
  firstOutput: null,
  ...fields,
});

test('summaries from events', async () => {
  const warning = { path: 'C:\\in\\w.png', status: 'converted', message: 'ICCプロファイルを書き出せませんでした' };
  const rows = [
    { name: 'first job without inputs', summary: summaryOf({}), status: '対象の画像がありませんでした', detail: '続けてドロップできます', problems: null, reveal: false },
    {
      name: 'warnings only: list closed',
      summary: summaryOf({ total: 2, converted: 2, inputBytes: 1_000_000, outputBytes: 1_300_000, problems: [warning], firstOutput: '/o/a.jpg' }),
      status: '2件成功・0件スキップ・0件失敗',
      detail: '977 KB → 1.2 MB（+30%）\u3000続けてドロップできます',
      problems: 'closed',
      reveal: true,
    },
    {
      name: 'a later job without inputs keeps the summary',
      summary: summaryOf({ cancelled: true }),
      status: '2件成功・0件スキップ・0件失敗',
      detail: '977 KB → 1.2 MB（+30%）\u3000続けてドロップできます',
      problems: 'closed',
      reveal: true,
    },
    {
      name: 'cancelled with inputs, no first output',
      summary: summaryOf({ total: 5, converted: 1, skipped: 1, cancelled: true, inputBytes: 1000, outputBytes: 1000, problems: [{ path: '/x/y.gif', status: 'failed', message: null }] }),
      status: '処理を中断しました',
      detail: '1件成功・1件スキップ・0件失敗\u30001000 B → 1000 B（0%）\u3000続けてドロップできます',
      problems: 'open',
      reveal: false,
    },
    {
      name: 'nothing converted: no sizes',
      summary: summaryOf({ total: 1, failed: 1, inputBytes: 0, problems: [{ path: '/x/<b>bold<b>.jpg', status: 'failed', message: '<i>x</i>' }] }),
      status: '0件成功・0件スキップ・1件失敗',
      detail: '続けてドロップできます',
      problems: 'open',
      reveal: false,
    },
  ];
  const page = await openReady('', { bridge: recordingBridge() });
  for (const r of rows) {
    await page.evaluate((s) => window.__emit('job', { kind: 'finished', jobId: 900, summary: s, waiting: 0 }), r.summary);
    assert.equal(await text(page, 'status-text'), r.status, r.name);
    assert.equal(await text(page, 'status-detail'), r.detail, r.name);
    assert.equal(await shown(page, 'reveal'), r.reveal, `${r.name}: reveal`);
    const problems = await page.evaluate(() => {
      const el = document.getElementById('problems');
      return el.hidden ? null : el.open ? 'open' : 'closed';
    });
    assert.equal(problems, r.problems, `${r.name}: problems`);
  }
  // File names and messages go in as text.
  assert.equal(await page.locator('#problem-list b, #problem-list i').count(), 0);
  assert.equal(await page.locator('#problem-list .name').textContent(), '<b>bold<b>.jpg');
  await page.close();
});

test('two drops: the waiting note, then cancel ends both; a later drop runs normally', async () => {
  const page = await openReady('?files=30', { bridge: recordingBridge() });
  await page.locator('#pick-images').click();
  await page.locator('#pick-images').click();
  await page.locator('#status-detail').filter({ hasText: '（あと1回分のドロップが待っています）' }).waitFor();
  assert.ok((await text(page, 'status-detail')).endsWith('\u3000（あと1回分のドロップが待っています）'));
  await page.locator('#status-text').filter({ hasText: '件処理中' }).waitFor();
  await page.locator('#cancel').click();
  await idle(page);
  assert.equal(await text(page, 'status-text'), '処理を中断しました');
  assert.match(await text(page, 'status-detail'), /^\d+件成功・\d+件スキップ・\d+件失敗\u3000/);
  assert.equal((await calls(page, 'cancel_jobs')).length, 1);
  const converts = await calls(page, 'convert');
  assert.deepEqual(converts[0].args.paths, ['/Users/me/Pictures/IMG_1000.jpg', '/Users/me/Pictures/IMG_1001.jpg']);
  assert.deepEqual(Object.keys(converts[0].args.options), ['settings', 'recursive', 'allowOverwriteSource', 'parallel']);

  await page.locator('#pick-images').click();
  await page.locator('#status-text').filter({ hasText: '件処理中' }).waitFor();
  await idle(page);
  assert.equal(await text(page, 'status-text'), '25件成功・3件スキップ・2件失敗');
  await page.close();
});

test('the finished event before the answer of convert', async () => {
  // The bridge answers `convert` only after the job's finished event.
  const overrides = `{ convert: async (args, m) => {
    const answer = await m.invoke('convert', args);
    await new Promise((resolve) => m.listen('job', (e) => {
      if (e.kind === 'finished' && e.jobId === answer.jobId) setTimeout(resolve, 50);
    }));
    window.__answered = (window.__answered ?? 0) + 1;
    return answer;
  } }`;
  const page = await openReady('?files=3', { bridge: recordingBridge(overrides) });
  for (const round of [1, 2]) {
    await page.locator('#pick-images').click();
    await page.waitForFunction((n) => window.__calls.filter((c) => c.command === 'convert').length === n, round);
    await page.waitForFunction((n) => window.__answered === n, round);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(await text(page, 'status-text'), '3件成功・0件スキップ・0件失敗', `round ${round}`);
    assert.equal(await shown(page, 'cancel'), false, 'not stuck in the running display');
    assert.equal(await shown(page, 'progress'), false);
    assert.equal(await shown(page, 'reveal'), true);
    assert.equal(await page.evaluate(() => import('/js/app.js').then((m) => m.active)), 0);
  }
  await page.close();
});

test('the drop events of the application and the pickers', async () => {
  const overrides = `{ pick_images: () => window.__images ?? [], pick_folder: () => window.__folder ?? null, convert: (args, m) => window.__convertAnswer ? window.__convertAnswer() : m.invoke('convert', args) }`;
  const page = await openReady('?files=1', { bridge: recordingBridge(overrides) });
  const dragging = () => page.evaluate(() => document.body.classList.contains('dragging'));
  await page.evaluate(() => window.__emit('drag-enter', { paths: ['/a.jpg'], position: { x: 1, y: 1 } }));
  assert.equal(await dragging(), true);
  await page.evaluate(() => window.__emit('drag-leave', null));
  assert.equal(await dragging(), false);
  await page.evaluate(() => window.__emit('drag-enter', { paths: ['/a.jpg'], position: { x: 1, y: 1 } }));
  await page.evaluate(() => window.__emit('drag-drop', { paths: ['/in/a.jpg', '/in/dir'], position: { x: 5, y: 5 } }));
  assert.equal(await dragging(), false);
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'convert'));
  assert.deepEqual((await calls(page, 'convert'))[0].args.paths, ['/in/a.jpg', '/in/dir']);
  await idle(page);

  const converts = async () => (await calls(page, 'convert')).length;
  await page.locator('#pick-images').click(); // an empty answer: nothing starts
  await page.locator('#pick-source-folder').click(); // null: nothing starts
  await settled(page);
  assert.equal(await converts(), 1);

  await page.evaluate(() => (window.__folder = '/Users/me/Pictures/旅行'));
  await page.locator('#pick-source-folder').click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'convert').length === 2);
  assert.deepEqual((await calls(page, 'pick_folder')).at(-1).args, { title: '変換する画像のフォルダを選択', folder: null });
  assert.deepEqual((await calls(page, 'convert'))[1].args.paths, ['/Users/me/Pictures/旅行']);
  await idle(page);

  // No job made (the destination dialog was cancelled): nothing changes.
  const before = await text(page, 'status-text');
  await page.evaluate(() => {
    window.__images = ['/x.jpg'];
    window.__convertAnswer = () => null;
  });
  await page.locator('#pick-images').click();
  await settled(page);
  assert.equal(await text(page, 'status-text'), before);
  assert.equal(await shown(page, 'cancel'), false);

  // A refused convert shows its text and counts nothing.
  await page.evaluate(() => (window.__convertAnswer = () => Promise.reject('保存先のフォルダを指定してください。')));
  await page.locator('#pick-images').click();
  await page.locator('#dialog').waitFor({ state: 'visible' });
  assert.equal(await text(page, 'dialog-message'), '保存先のフォルダを指定してください。');
  await page.locator('#dialog-ok').click();
  assert.equal(await shown(page, 'cancel'), false);
  assert.equal(await text(page, 'status-text'), before);
  await page.close();
});

// Jobs whose events the test sends itself: each pick queues one with the
// next id, and nothing else happens until the test says so.
const OWN_JOBS = `{ convert: () => ({ jobId: (window.__nextJob = (window.__nextJob ?? 0) + 1), ahead: 0 }) }`;
const finish = (page, jobId, summary) =>
  page.evaluate(([id, s]) => window.__emit('job', { kind: 'finished', jobId: id, summary: s, waiting: 0 }), [jobId, summary]);

test('jobs run back to back: the status after them covers every one', async () => {
  const damaged = Array.from({ length: 21 }, (_, i) => ({
    path: `/in/folder/bad${i}.jpg`,
    status: 'failed',
    message: '画像を読み込めませんでした（破損しているか、途中で切れています）',
  }));
  const rows = [
    {
      name: 'a folder with failures, then one good file',
      jobs: [
        summaryOf({ total: 30, converted: 9, failed: 21, inputBytes: 9_000_000, outputBytes: 3_000_000, problems: damaged, firstOutput: '/out/ok0.jpg' }),
        summaryOf({ total: 1, converted: 1, inputBytes: 1_000_000, outputBytes: 500_000, firstOutput: '/out/good.jpg' }),
      ],
      status: '10件成功・0件スキップ・21件失敗',
      detail: '9.5 MB → 3.3 MB（-65%）\u3000続けてドロップできます',
      problems: 21,
      reveal: '/out/good.jpg',
    },
    {
      name: 'the last jobs wrote nothing: reveal keeps the output before',
      jobs: [
        summaryOf({ total: 2, converted: 2, inputBytes: 2000, outputBytes: 1000, firstOutput: '/out/a.jpg' }),
        summaryOf({ total: 1, failed: 1, problems: [damaged[0]] }),
        summaryOf({}),
      ],
      status: '2件成功・0件スキップ・1件失敗',
      detail: '2.0 KB → 1000 B（-50%）\u3000続けてドロップできます',
      problems: 1,
      reveal: '/out/a.jpg',
    },
  ];
  const page = await openReady('', { bridge: recordingBridge(OWN_JOBS) });
  let picks = 0;
  for (const r of rows) {
    const first = picks + 1;
    for (let i = 0; i < r.jobs.length; i++) {
      await page.locator('#pick-images').click();
      picks += 1;
      await page.waitForFunction((n) => window.__calls.filter((c) => c.command === 'convert').length === n, picks);
    }
    await page.waitForFunction((n) => import('/js/app.js').then((m) => m.active === n), r.jobs.length);
    for (let i = 0; i < r.jobs.length; i++) {
      await finish(page, first + i, r.jobs[i]);
      // While jobs remain, the summary waits for them.
      assert.equal(await shown(page, 'cancel'), i < r.jobs.length - 1, `${r.name}: running after job ${i + 1}`);
    }
    assert.equal(await text(page, 'status-text'), r.status, r.name);
    assert.equal(await text(page, 'status-detail'), r.detail, r.name);
    assert.equal(await text(page, 'problems-summary'), `スキップ・失敗などの内訳（${r.problems}件）`, r.name);
    assert.equal(await page.locator('#problem-list li').count(), r.problems, r.name);
    assert.equal(await page.locator('#problems').getAttribute('open'), '', `${r.name}: failures open the list`);
    await page.locator('#reveal').click();
    await page.waitForFunction((n) => window.__calls.filter((c) => c.command === 'reveal_path').length === n, rows.indexOf(r) + 1);
    assert.deepEqual((await calls(page, 'reveal_path')).at(-1).args, { path: r.reveal }, r.name);
  }

  // The next job alone shows itself alone.
  await page.locator('#pick-images').click();
  await page.locator('#cancel').waitFor({ state: 'visible' });
  await finish(page, picks + 1, summaryOf({ total: 1, skipped: 1, problems: [{ path: '/in/a.gif', status: 'skipped', message: 'アニメーション画像には対応していません' }] }));
  assert.equal(await text(page, 'status-text'), '0件成功・1件スキップ・0件失敗');
  assert.equal(await text(page, 'problems-summary'), 'スキップ・失敗などの内訳（1件）');
  assert.equal(await shown(page, 'reveal'), false);
  await page.close();
});

test('cancel says at once that the jobs are stopping, until their summary comes', async () => {
  const page = await openReady('', { bridge: recordingBridge(OWN_JOBS) });
  const progress = (jobId, done) =>
    page.evaluate(([id, n]) => window.__emit('job', { kind: 'progress', jobId: id, done: n, total: 12, converted: n, skipped: 0, failed: 0 }), [jobId, done]);
  for (const n of [1, 2]) {
    await page.locator('#pick-images').click();
    await page.waitForFunction((count) => import('/js/app.js').then((m) => m.active === count), n);
  }
  await progress(1, 0);
  assert.equal(await text(page, 'status-text'), '0 / 12件処理中');
  assert.equal(await page.locator('#cancel').isEnabled(), true);

  await page.locator('#cancel').click();
  assert.equal(await text(page, 'status-text'), '中断しています…');
  assert.equal(await page.locator('#cancel').isDisabled(), true);
  assert.equal(await shown(page, 'cancel'), true);
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'cancel_jobs'));
  // The files still running report in, and the first job ends: still stopping.
  await progress(1, 3);
  assert.equal(await text(page, 'status-text'), '中断しています…');
  assert.match(await text(page, 'status-detail'), /^3件成功・0件スキップ・0件失敗/);
  await finish(page, 1, summaryOf({ total: 12, converted: 3, cancelled: true }));
  assert.equal(await text(page, 'status-text'), '中断しています…');
  assert.equal(await page.locator('#cancel').isDisabled(), true);
  await finish(page, 2, summaryOf({ cancelled: true }));
  assert.equal(await text(page, 'status-text'), '処理を中断しました');
  assert.equal(await shown(page, 'cancel'), false);
  assert.equal((await calls(page, 'cancel_jobs')).length, 1);

  // A job dropped afterwards can be cancelled again.
  await page.locator('#pick-images').click();
  await page.locator('#cancel').waitFor({ state: 'visible' });
  assert.equal(await text(page, 'status-text'), 'ファイルを検索しています');
  assert.equal(await page.locator('#cancel').isEnabled(), true);
  await page.close();
});

test('a job queued after 中断 can be cancelled at once, and each batch is summed up for itself', async () => {
  const page = await openReady('', { bridge: recordingBridge(OWN_JOBS) });
  let cancels = 0;
  const rows = [
    // The later job runs to its end: its counts are the summary.
    { name: 'the later job converts', later: summaryOf({ total: 2, converted: 2, inputBytes: 2000, outputBytes: 1000 }), status: '2件成功・0件スキップ・0件失敗', cancelLater: false },
    // The later job is stopped by a click of its own.
    { name: 'the later job is cancelled too', later: summaryOf({ total: 4, converted: 1, cancelled: true, inputBytes: 1000, outputBytes: 500 }), status: '処理を中断しました', cancelLater: true },
  ];
  let job = 0;
  for (const r of rows) {
    await page.locator('#pick-images').click();
    const first = ++job;
    await page.waitForFunction((n) => import('/js/app.js').then((m) => m.active === n), 1);
    await page.locator('#cancel').click();
    await waitForCalls(page, 'cancel_jobs', ++cancels);
    assert.equal(await page.locator('#cancel').isDisabled(), true, `${r.name}: nothing else to stop`);

    await page.locator('#pick-images').click();
    const later = ++job;
    await page.waitForFunction((n) => import('/js/app.js').then((m) => m.active === n), 2);
    assert.equal(await page.locator('#cancel').isEnabled(), true, `${r.name}: the button serves the later job`);
    assert.equal(await text(page, 'status-text'), '中断しています…', `${r.name}: the first job still stops`);

    // The stopped job ends: the stopping state ends with it.
    await finish(page, first, summaryOf({ total: 9, converted: 3, cancelled: true, inputBytes: 3000, outputBytes: 1500 }));
    assert.equal(await text(page, 'status-text'), 'ファイルを検索しています', `${r.name}: the later job runs`);
    assert.equal(await page.locator('#cancel').isEnabled(), true, r.name);
    if (r.cancelLater) {
      await page.locator('#cancel').click();
      await waitForCalls(page, 'cancel_jobs', ++cancels);
      assert.equal(await text(page, 'status-text'), '中断しています…', r.name);
    }
    await finish(page, later, r.later);
    assert.equal(await shown(page, 'cancel'), false, r.name);
    assert.equal(await text(page, 'status-text'), r.status, r.name);
  }
  await page.close();
});

test('中断 while an earlier job still stops stops the later one', async () => {
  const page = await openReady('', { bridge: recordingBridge(OWN_JOBS) });
  await page.locator('#pick-images').click();
  await page.waitForFunction(() => import('/js/app.js').then((m) => m.active === 1));
  await page.locator('#cancel').click();
  await waitForCalls(page, 'cancel_jobs', 1);
  await page.locator('#pick-images').click();
  await page.waitForFunction(() => import('/js/app.js').then((m) => m.active === 2));

  // The first job has not ended: the click is for the later one alone.
  await page.locator('#cancel').click();
  await settled(page);
  assert.equal((await calls(page, 'cancel_jobs')).length, 2);
  assert.equal(await page.locator('#cancel').isDisabled(), true);
  await finish(page, 1, summaryOf({ total: 9, converted: 3, cancelled: true }));
  assert.equal(await text(page, 'status-text'), '中断しています…');
  await finish(page, 2, summaryOf({ total: 4, converted: 1, cancelled: true }));
  assert.equal(await text(page, 'status-text'), '処理を中断しました');
  assert.equal(await shown(page, 'cancel'), false);
  await page.close();
});

test('a page loaded again while jobs run follows them', async () => {
  const rows = [
    {
      name: 'running, one waiting',
      jobs: [{ jobId: 5, cancelled: false }, { jobId: 6, cancelled: false }],
      progress: { kind: 'progress', jobId: 5, done: 3, total: 10, converted: 3, skipped: 0, failed: 0 },
      status: '3 / 10件処理中',
      detail: '3件成功・0件スキップ・0件失敗\u3000（あと1回分のドロップが待っています）',
      cancel: true,
    },
    { name: 'being cancelled', jobs: [{ jobId: 5, cancelled: true }], progress: null, status: '中断しています…', detail: '', cancel: false },
  ];
  for (const r of rows) {
    const overrides = `{ get_bootstrap: async (args, m) => ({ ...(await m.invoke('get_bootstrap')), unfinishedJobs: ${JSON.stringify({ jobs: r.jobs, progress: r.progress })} }) }`;
    const page = await openReady('', { bridge: recordingBridge(overrides) });
    assert.equal(await text(page, 'status-text'), r.status, r.name);
    assert.equal(await text(page, 'status-detail'), r.detail, r.name);
    assert.equal(await shown(page, 'cancel'), true, r.name);
    assert.equal(await page.locator('#cancel').isEnabled(), r.cancel, r.name);
    for (const job of r.jobs) await finish(page, job.jobId, summaryOf({ total: 10, converted: 10, cancelled: job.cancelled }));
    assert.equal(await shown(page, 'cancel'), false, r.name);
    assert.equal(await text(page, 'status-text'), r.jobs[0].cancelled ? '処理を中断しました' : '20件成功・0件スキップ・0件失敗', r.name);
    await page.close();
  }
});

test('a progress event with no files fills the bar', async () => {
  const page = await openReady('', { bridge: recordingBridge(`{ convert: () => ({ jobId: 7, ahead: 0 }) }`) });
  await page.locator('#pick-images').click();
  await page.locator('#cancel').waitFor({ state: 'visible' });
  await page.evaluate(() =>
    window.__emit('job', { kind: 'progress', jobId: 7, done: 0, total: 0, converted: 0, skipped: 0, failed: 0 }),
  );
  assert.equal(await page.locator('#progress-bar').evaluate((el) => el.style.width), '100%');
  assert.equal(await text(page, 'status-text'), '0 / 0件処理中');
  await page.close();
});

test('the update notice and the refused install', async () => {
  const page = await openReady('?update=1');
  await page.locator('#update-notice').waitFor({ state: 'visible' });
  assert.equal(await text(page, 'update-text'), '新しいバージョン 0.2.0 があります');

  await page.locator('#update-install').click();
  await page.locator('#dialog').waitFor({ state: 'visible' });
  assert.equal(await text(page, 'dialog-message'), 'バージョン 0.2.0 に更新します。ダウンロードが終わると、アプリが自動で再起動します。');
  assert.equal(await text(page, 'dialog-ok'), '更新して再起動');
  assert.equal(await page.locator('#dialog-ok').getAttribute('class'), 'primary');
  await page.locator('#dialog-cancel').click();
  assert.equal(await page.locator('#update-install').isEnabled(), true);
  assert.equal(await text(page, 'update-text'), '新しいバージョン 0.2.0 があります');

  await page.locator('#update-install').click();
  await page.locator('#dialog-ok').click();
  assert.equal(await page.locator('#update-install').isDisabled(), true);
  assert.equal(await text(page, 'update-text'), 'バージョン 0.2.0 をダウンロードしています…');
  await page.locator('#dialog').waitFor({ state: 'visible', timeout: 5000 });
  assert.equal(await text(page, 'dialog-message'), 'Error: 更新できませんでした: ブラウザーでの確認用の画面では更新できません');
  assert.equal(await page.locator('#update-install').isEnabled(), true);
  assert.equal(await text(page, 'update-text'), '新しいバージョン 0.2.0 があります');
  await page.locator('#dialog-ok').click();

  await page.locator('#advanced > summary').click();
  await page.locator('#check-update').click();
  await page.locator('#check-result').filter({ hasText: '新しいバージョン 0.2.0 があります' }).waitFor();
  await page.close();
});

test('install while a conversion runs is refused in the page', async () => {
  // A job that never ends, so that it still runs however slowly the clicks come.
  const page = await openReady('?update=1', { bridge: recordingBridge(`{ convert: () => ({ jobId: 8, ahead: 0 }) }`) });
  await page.locator('#update-notice').waitFor({ state: 'visible' });
  await page.locator('#pick-images').click();
  await page.locator('#cancel').waitFor({ state: 'visible' });
  await page.locator('#update-install').click();
  await page.locator('#dialog').waitFor({ state: 'visible' });
  assert.equal(await text(page, 'dialog-message'), '変換が終わってから、もう一度更新してください。');
  assert.equal(await shown(page, 'dialog-cancel'), false);
  await page.locator('#dialog-ok').click();
  assert.equal((await calls(page, 'install_update')).length, 0);
  await page.close();
});

test('checks: off, on demand, failing', async () => {
  const overrides = `{
    get_bootstrap: async (args, m) => {
      const b = await m.invoke('get_bootstrap');
      b.settings.checkForUpdates = false;
      return b;
    },
    check_update: () => window.__check(),
  }`;
  const bridge = `window.__check = () => ({ version: null, notes: null });${recordingBridge(overrides)}`;
  const page = await openReady('', { bridge });
  await settled(page);
  assert.equal((await calls(page, 'check_update')).length, 0, 'no automatic check while switched off');
  await page.locator('#advanced > summary').click();

  const rows = [
    { answer: `() => ({ version: '0.3.0', notes: null })`, result: '新しいバージョン 0.3.0 があります', notice: true },
    { answer: `() => Promise.reject('更新できませんでした: network down')`, result: '更新できませんでした: network down', notice: true },
    { answer: `() => ({ version: null, notes: null })`, result: '最新のバージョンです', notice: false },
    { answer: `() => Promise.reject('このアプリでは、更新の確認を使えません。')`, result: 'このアプリでは、更新の確認を使えません。', notice: false },
  ];
  for (const r of rows) {
    await page.evaluate(`window.__check = ${r.answer}`);
    await page.locator('#check-update').click();
    await page.locator('#check-result').filter({ hasText: r.result }).waitFor();
    assert.equal(await text(page, 'check-result'), r.result);
    assert.equal(await shown(page, 'update-notice'), r.notice, r.result);
  }
  await page.close();
});

test('the automatic check: a failure leaves the notice, no version hides it', async () => {
  const bridge = `window.__check = () => ({ version: '0.2.0', notes: null });${recordingBridge('{ check_update: () => window.__check() }')}`;
  const page = await openReady('', { bridge });
  await page.locator('#update-notice').waitFor({ state: 'visible' });
  const run = () => page.evaluate(() => import('/js/app.js').then((m) => m.checkForUpdate()));
  await page.evaluate(() => (window.__check = () => Promise.reject('offline')));
  await run();
  assert.equal(await shown(page, 'update-notice'), true);
  assert.equal(await shown(page, 'dialog'), false, 'failures are silent');
  await page.evaluate(() => (window.__check = () => ({ version: null, notes: null })));
  await run();
  assert.equal(await shown(page, 'update-notice'), false);
  await page.close();
});
