// Sample back end for opening the page in a plain browser: answers every
// command with sample data and plays sample conversion jobs. Nothing is
// converted or saved.

const clone = (value) => JSON.parse(JSON.stringify(value));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const defaults = {
  resize: { mode: 'none', width: 1200, height: 1200, edge: 1200, percent: 50, noEnlarge: true, quality: 'high' },
  output: {
    format: 'keep',
    jpegQuality: 85,
    jpegProgressive: false,
    pngCompression: 'standard',
    webpQuality: 80,
    webpLossless: false,
    avifQuality: 60,
    avifSpeed: 6,
    background: '#ffffff',
    reencode: false,
  },
  canvas: {
    mode: 'none',
    padding: 40,
    top: 0,
    right: 0,
    bottom: 0,
    left: 0,
    width: 1080,
    height: 1080,
    aspectWidth: 1,
    aspectHeight: 1,
    color: '#ffffff',
    anchor: 'center',
    overflow: 'shrink',
  },
  naming: { template: '{name}_converted.{ext}' },
  destination: { mode: 'sameFolder', folder: '', keepStructure: false, conflict: 'rename' },
  metadata: { mode: 'keep', keepIcc: true },
};

function preset(id, name, change) {
  const settings = clone(defaults);
  change(settings);
  return { id, name, settings };
}

const samplePresets = [
  preset('builtin-blog', 'ブログ掲載用（長辺1200px・WebP）', (s) => {
    s.resize.mode = 'longEdge';
    s.resize.edge = 1200;
    s.output.format = 'webp';
  }),
  preset('builtin-sns', 'SNS投稿（1080×1080px・JPEG）', (s) => {
    s.resize.mode = 'fit';
    s.resize.width = 1080;
    s.resize.height = 1080;
    s.canvas.mode = 'size';
    s.canvas.width = 1080;
    s.canvas.height = 1080;
    s.output.format = 'jpeg';
  }),
  preset('builtin-photo', '写真軽量化（長辺1920px・JPEG）', (s) => {
    s.resize.mode = 'longEdge';
    s.resize.edge = 1920;
    s.output.format = 'jpeg';
  }),
  preset('builtin-webp', '形式変換のみ（WebP）', (s) => {
    s.output.format = 'webp';
  }),
];

const params = new URLSearchParams(globalThis.location?.search ?? '');

let settings = {
  presets: samplePresets,
  defaultPresetId: null,
  selectedPresetId: null,
  current: clone(defaults),
  recursive: false,
  allowOverwriteSource: false,
  parallel: 4,
  checkForUpdates: true,
};

const startPreset = samplePresets.find((p) => p.id === params.get('preset'));
if (startPreset) {
  settings.selectedPresetId = startPreset.id;
  settings.current = clone(startPreset.settings);
}

const listeners = new Map();

function emit(event, payload) {
  for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
}

// Only a whole number counts; "12abc" or "2.5" is not one.
const filesText = params.get('files') ?? '';
const requestedFiles = /^\d+$/.test(filesText) ? Number(filesText) : 0;
const FILE_COUNT = requestedFiles > 0 ? requestedFiles : 40;

let nextJob = 1;
let waiting = 0;
let cancelled = false;
let chain = Promise.resolve();

const PICTURES = '/Users/me/Pictures/';

function finishJob(jobId, summary) {
  waiting -= 1;
  emit('job', { kind: 'finished', jobId, summary, waiting });
  if (waiting === 0) cancelled = false;
}

async function runJob(jobId) {
  if (cancelled) {
    finishJob(jobId, {
      total: 0,
      converted: 0,
      skipped: 0,
      failed: 0,
      cancelled: true,
      inputBytes: 0,
      outputBytes: 0,
      problems: [],
      firstOutput: null,
    });
    return;
  }
  emit('job', { kind: 'started', jobId });
  emit('job', { kind: 'scanning', jobId });
  await sleep(400);

  const counts = { converted: 0, skipped: 0, failed: 0 };
  const problems = [];
  let done = 0;
  for (let i = 0; i < FILE_COUNT && !cancelled; i++) {
    await sleep(40);
    if (i % 17 === 5) {
      counts.failed += 1;
      problems.push({
        path: `${PICTURES}IMG_${1000 + i}.png`,
        status: 'failed',
        message: '画像を読み込めませんでした（破損しているか、途中で切れています）',
      });
    } else if (i % 9 === 3) {
      counts.skipped += 1;
      problems.push({ path: `${PICTURES}IMG_${1000 + i}.gif`, status: 'skipped', message: 'アニメーション画像には対応していません' });
    } else {
      counts.converted += 1;
    }
    done = i + 1;
    emit('job', { kind: 'progress', jobId, done, total: FILE_COUNT, ...counts });
  }

  finishJob(jobId, {
    total: FILE_COUNT,
    ...counts,
    cancelled: done < FILE_COUNT,
    inputBytes: counts.converted * 3_400_000,
    outputBytes: counts.converted * 610_000,
    problems,
    firstOutput: `${PICTURES}IMG_1000_converted.webp`,
  });
}

function convert() {
  const jobId = nextJob++;
  const ahead = waiting;
  waiting += 1;
  chain = chain.then(() => runJob(jobId));
  return { jobId, ahead };
}

const DEMO_SUMMARY = {
  total: 128,
  converted: 125,
  skipped: 2,
  failed: 1,
  cancelled: false,
  inputBytes: 412_600_000,
  outputBytes: 38_900_000,
  problems: [
    { path: `${PICTURES}旅行/IMG_2041.gif`, status: 'skipped', message: 'アニメーション画像には対応していません' },
    { path: `${PICTURES}旅行/logo.webp`, status: 'skipped', message: '変換の必要がありません（形式も寸法も変わりません）' },
    {
      path: `${PICTURES}旅行/IMG_2077.jpg`,
      status: 'failed',
      message: '画像を読み込めませんでした（破損しているか、途中で切れています）',
    },
  ],
  firstOutput: `${PICTURES}旅行/IMG_2001_converted.webp`,
};

export async function invoke(command, args = {}) {
  switch (command) {
    case 'get_bootstrap':
      return {
        settings: clone(settings),
        isMac: (globalThis.navigator?.platform ?? '').startsWith('Mac'),
        version: '0.1.0',
        canUpdate: true,
        defaults: { settings: clone(defaults), template: defaults.naming.template, maxParallel: 16 },
        settingsProblem: null,
      };
    case 'save_settings':
      settings = clone(args.settings);
      return null;
    case 'convert':
      return convert();
    case 'cancel_jobs':
      cancelled = true;
      return null;
    case 'pick_folder':
      return '/Users/me/Pictures/converted';
    case 'pick_images':
      return ['/Users/me/Pictures/IMG_1000.jpg', '/Users/me/Pictures/IMG_1001.jpg'];
    case 'export_presets':
      return true;
    case 'import_presets':
      return [
        preset('imported', '読み込んだプリセット', (s) => {
          s.output.format = 'avif';
        }),
      ];
    case 'reveal_path':
      return null;
    case 'check_update':
      return { version: params.get('update') ? '0.2.0' : null, notes: null };
    case 'install_update':
      await sleep(1500);
      throw new Error('更新できませんでした: ブラウザーでの確認用の画面では更新できません');
    default:
      throw new Error(`未対応のコマンド: ${command}`);
  }
}

export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(handler);
  if (event === 'job' && params.get('demo') === 'done') {
    setTimeout(() => handler({ kind: 'finished', jobId: 0, summary: clone(DEMO_SUMMARY), waiting: 0 }), 50);
  }
  return () => {
    const list = listeners.get(event);
    const at = list.indexOf(handler);
    if (at >= 0) list.splice(at, 1);
  };
}
