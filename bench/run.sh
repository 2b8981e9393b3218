#!/usr/bin/env bash
# Throughput and quality of pixmill-run against the peer tools, on the shared
# corpus.
#
#   bench/run.sh OUT_DIR [WORKERS]
#
# Builds the corpus (once) with the shared make-corpus.sh. Each workload then
# gets a corpus of its own: N copies of the shared one under distinct names in
# one folder (hard links), N chosen so that a timed run lasts about SECONDS_RUN
# seconds, since runs of a second or less measure timers and process start.
# For each repetition our build (and BASELINE, when given) and one repetition
# of the shared peers.sh run in turn on that corpus, so that we and the peers
# alternate within one run. At the end the outputs of w1 and w2 are compared
# with a full-decode Lanczos3 reference, as the shared quality.sh does.
#
# Prints one table: images/s (median, range and spread over the repetitions),
# CPU seconds, peak RSS, output size, outputs of the requested size, median
# and minimum PSNR (w1, w2), and our ratio to each peer.
#
# Environment:
#   REPS (3), WORKLOADS ("w1 w2 w3 w4 w5"), PEERS ("sharp sharp-full vips"),
#   SECONDS_RUN (5): the shortest timed run wanted,
#   COPIES (e.g. "w1=6 w4=2"): fixed copy counts instead of calibrating,
#   BASELINE: another pixmill-run (say, a build of an older commit), timed
#     beside ours as "base",
#   QUALITY (1): 0 skips the PSNR comparison,
#   SHARED (../shared beside the repository).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
OUT=${1:?usage: bench/run.sh OUT_DIR [WORKERS]}
W=${2:-$(nproc)}
REPS=${REPS:-3}
WORKLOADS=${WORKLOADS:-"w1 w2 w3 w4 w5"}
PEERS=${PEERS:-"sharp sharp-full vips"}
SECONDS_RUN=${SECONDS_RUN:-5}
COPIES=${COPIES:-}
BASELINE=${BASELINE:-}
QUALITY=${QUALITY:-1}
SHARED=${SHARED:-$(cd "$root/../shared" && pwd)}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
CORPUS=$OUT/corpus

PIN=()
[ "$W" -lt "$(nproc)" ] && PIN=(taskset -c "0-$((W - 1))")

# A release build of our own, apart from the test builds.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXMILL_BUILD_TESTS=OFF \
  -DPIXMILL_BUILD_GUI=OFF "${launcher[@]}" >/dev/null
cmake --build "$root/build-bench" --target pixmill-run >/dev/null
ours=(pixmill "$root/build-bench/bin/pixmill-run")
[ -n "$BASELINE" ] && ours+=(base "$(cd "$(dirname "$BASELINE")" && pwd)/$(basename "$BASELINE")")

[ -f "$CORPUS/.done" ] || { bash "$SHARED/bench/make-corpus.sh" "$CORPUS" && touch "$CORPUS/.done"; }

# A python3 with Pillow and scikit-image (Debian's), as the shared quality.sh wants.
PY=""
find_python() {
  local p
  for p in $(type -ap python3); do
    "$p" -c 'import skimage.metrics, numpy, PIL' 2>/dev/null && { PY=$p; return 0; }
  done
  return 1
}
find_python || {
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y --no-install-recommends python3-skimage python3-numpy python3-pil >/dev/null
  find_python
} || { echo "no python3 with scikit-image" >&2; exit 1; }

options() {  # workload outdir
  local wl=$1 o=$2 resize output canvas='{}'
  case $wl in
    w1) resize='{"mode":"longEdge","edge":1200}'; output='{"format":"webp","webpQuality":80}' ;;
    w2) resize='{"mode":"longEdge","edge":1920}'; output='{"format":"jpeg","jpegQuality":85}' ;;
    w3) resize='{"mode":"shortEdge","edge":400}'; output='{"format":"jpeg","jpegQuality":85}'
        canvas='{"mode":"size","width":400,"height":400,"overflow":"crop","anchor":"center"}' ;;
    w4) resize='{"mode":"longEdge","edge":1200}'; output='{"format":"avif","avifQuality":60,"avifSpeed":6}' ;;
    w5) resize='{"mode":"none"}'; output='{"format":"webp","webpLossless":true}' ;;
  esac
  cat <<JSON
{"parallel": $W, "settings": {"resize": $resize, "output": $output, "canvas": $canvas,
 "naming": {"template": "{name}.{ext}"},
 "destination": {"mode": "folder", "folder": "$o", "conflict": "overwrite"},
 "metadata": {"mode": "stripAll", "keepIcc": false}}}
JSON
}

input_of() { [ "$1" = w5 ] && echo png-alpha || echo jpeg; }

# run_ours TOOL BINARY WORKLOAD CORPUS REP: one timed run, one line of ours.tsv
run_ours() {
  local tool=$1 bin=$2 wl=$3 corpus=$4 rep=$5
  local o=$OUT/out/$tool-$wl input n e u s m bytes converted
  rm -rf "$o"; mkdir -p "$o"
  options "$wl" "$o" >"$OUT/.options-$wl.json"
  input=$corpus/$(input_of "$wl")
  n=$(find "$input" -maxdepth 1 -type f | wc -l)
  "${PIN[@]}" env time -f '%e %U %S %M' -o "$OUT/.stat" \
    "$bin" --options "$OUT/.options-$wl.json" "$input" >"$OUT/.summary-$wl.json" 2>/dev/null ||
    [ $? -eq 1 ] # a file failed: the run still counts, with what it converted
  # time puts a line about a non-zero status before its own.
  read -r e u s m < <(tail -n 1 "$OUT/.stat")
  bytes=$(find "$o" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  converted=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["converted"])' "$OUT/.summary-$wl.json")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$tool" "$wl" "$W" "$n" "$e" \
    "$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')" "$m" "$bytes" "$converted" >>"$OUT/ours.tsv"
  echo "$n $e"
}

# copies_for WORKLOAD: COPIES' entry, else from a run of ours on the shared
# corpus (rep 0, left out of the table; it also warms the page cache).
copies_for() {
  local wl=$1 c n e
  for c in $COPIES; do
    [ "${c%%=*}" = "$wl" ] && { echo "${c#*=}"; return; }
  done
  read -r n e < <(run_ours "${ours[0]}" "${ours[1]}" "$wl" "$CORPUS" 0)
  # A peer up to 1.5 times as fast as we are still runs about SECONDS_RUN.
  awk -v s="$SECONDS_RUN" -v e="$e" 'BEGIN {c = int(1.5 * s / (e > 0.01 ? e : 0.01) + 0.999); print (c < 1 ? 1 : c)}'
}

# make_copies WORKLOAD N: OUT/corpus-WORKLOAD with N copies of the workload's
# input (the first keeps its name, so quality can be matched by name) and one
# of the other folder, which peers.sh lists too.
make_copies() {
  local wl=$1 n=$2 dst=$OUT/corpus-$1 in other f b k
  in=$(input_of "$wl"); other=jpeg; [ "$in" = jpeg ] && other=png-alpha
  if [ -f "$dst/.copies" ] && [ "$(cat "$dst/.copies")" = "$n" ]; then echo "$dst"; return; fi
  rm -rf "$dst"; mkdir -p "$dst/$in" "$dst/$other"
  for f in "$CORPUS/$in"/*; do
    b=$(basename "$f")
    ln "$f" "$dst/$in/$b" 2>/dev/null || cp "$f" "$dst/$in/$b"
    for k in $(seq 2 "$n"); do
      ln "$f" "$dst/$in/${b%.*}-$k.${b##*.}" 2>/dev/null || cp "$f" "$dst/$in/${b%.*}-$k.${b##*.}"
    done
  done
  f=$(ls "$CORPUS/$other"/* | head -1)
  ln "$f" "$dst/$other/" 2>/dev/null || cp "$f" "$dst/$other/"
  echo "$n" >"$dst/.copies"
  echo "$dst"
}

printf 'rep\ttool\tworkload\tworkers\timages\twall_s\tcpu_s\tmaxrss_kb\tout_bytes\tdims_ok\n' >"$OUT/ours.tsv"
: >"$OUT/peers.tsv"
: >"$OUT/copies.txt"
for wl in $WORKLOADS; do
  n=$(copies_for "$wl")
  corpus=$(make_copies "$wl" "$n")
  echo "$wl $n" >>"$OUT/copies.txt"
  echo "$wl: $n copies" >&2
  for rep in $(seq 1 "$REPS"); do
    for ((t = 0; t < ${#ours[@]}; t += 2)); do
      run_ours "${ours[t]}" "${ours[t + 1]}" "$wl" "$corpus" "$rep" >/dev/null
    done
    REPS=1 TOOLS="$PEERS" WORKLOADS="$wl" bash "$SHARED/bench/peers.sh" "$corpus" "$OUT/peers-$wl" "$W" >/dev/null
    tail -n +2 "$OUT/peers-$wl/runs.tsv" | awk -F'\t' -v r="$rep" 'BEGIN {OFS = "\t"} {$1 = r; print}' >>"$OUT/peers.tsv"
  done
done

# Our outputs of the requested size: the long edge exact and the short one
# within a pixel of the ratio (w1, w2, w4), 400x400 (w3), the source's (w5).
"$PY" - "$OUT" "$CORPUS" "$WORKLOADS" "${ours[@]}" >"$OUT/dims.tsv" <<'PY'
import os, subprocess, sys
from PIL import Image
out, corpus, wls, tools = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4::2]
def size(p):
    try:
        with Image.open(p) as im:
            return im.size
    except Exception:
        r = subprocess.run(['vipsheader', '-f', 'width', p], capture_output=True, text=True)
        s = subprocess.run(['vipsheader', '-f', 'height', p], capture_output=True, text=True)
        return (int(r.stdout), int(s.stdout)) if r.returncode == 0 and s.returncode == 0 else (0, 0)
src = {}
for sub in ('jpeg', 'png-alpha'):
    for n in os.listdir(os.path.join(corpus, sub)):
        if not n.startswith('.'):
            src[os.path.splitext(n)[0]] = size(os.path.join(corpus, sub, n))
for tool in tools:
    for wl in wls:
        d = os.path.join(out, 'out', f'{tool}-{wl}')
        ok = 0
        for n in os.listdir(d) if os.path.isdir(d) else []:
            stem = os.path.splitext(n)[0]
            base = stem.rsplit('-', 1)[0] if stem not in src else stem
            if base not in src:
                continue
            (w, h), (ow, oh) = src[base], size(os.path.join(d, n))
            if wl == 'w3':
                ok += (ow, oh) == (400, 400)
            elif wl == 'w5':
                ok += (ow, oh) == (w, h)
            else:
                L = 1920 if wl == 'w2' else 1200
                if w >= h:
                    ok += ow == L and (oh - h * L / w) ** 2 <= 1
                else:
                    ok += oh == L and (ow - w * L / h) ** 2 <= 1
        print(f'{tool}\t{wl}\t{ok}')
PY

# PSNR of w1 and w2 against the full-decode Lanczos3 reference of the shared
# quality.sh (the first copy of each photo carries its original name).
: >"$OUT/quality.tsv"
if [ "$QUALITY" = 1 ]; then
  REF=$OUT/quality-ref
  for L in 1200 1920; do
    mkdir -p "$REF/$L"
    for f in "$CORPUS"/jpeg/*.jpg; do
      b=$(basename "$f" .jpg)
      [ -f "$REF/$L/$b.png" ] && continue
      w=$(vipsheader -f width "$f"); h=$(vipsheader -f height "$f")
      long=$((w > h ? w : h))
      echo "vips resize '$f' '$REF/$L/$b.png' $(awk -v l="$long" -v L="$L" 'BEGIN {printf "%.10f", L / l}') --gap 0"
    done
  done | xargs -d '\n' -r -n 1 -P "$(nproc)" sh -c
  for pair in w1:1200 w2:1920; do
    wl=${pair%%:*} L=${pair#*:}
    case " $WORKLOADS " in *" $wl "*) ;; *) continue ;; esac
    dirs=()
    for ((t = 0; t < ${#ours[@]}; t += 2)); do dirs+=("$OUT/out/${ours[t]}-$wl"); done
    for p in $PEERS; do [ -d "$OUT/peers-$wl/out/$p-$wl" ] && dirs+=("$OUT/peers-$wl/out/$p-$wl"); done
    "$PY" "$SHARED/bench/quality.py" "$REF/$L" "${dirs[@]}" | tee "$OUT/quality-$wl.txt" |
      awk -v wl="$wl" 'NR > 1 {n = split($1, p, "/"); t = p[n]; sub("-" wl "$", "", t); print t "\t" wl "\t" $3 "\t" $4}' \
        >>"$OUT/quality.tsv"
  done
fi

# Table: median images/s per tool and workload with its range and spread, our
# ratio to each peer.
"$PY" - "$OUT" "$W" "$PEERS" "${ours[@]}" <<'PY'
import statistics, sys
out, workers, peers, ours = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4::2]
rows = []
for name in ('ours.tsv', 'peers.tsv'):
    with open(f'{out}/{name}') as f:
        for line in f:
            p = line.rstrip('\n').split('\t')
            if len(p) >= 10 and p[0] not in ('rep', '0'):
                rows.append(p)
def table(name, cols):
    d = {}
    try:
        with open(f'{out}/{name}') as f:
            for line in f:
                p = line.rstrip('\n').split('\t')
                if len(p) >= cols:
                    d[(p[0], p[1])] = p[2:]
    except FileNotFoundError:
        pass
    return d
dims, quality = table('dims.tsv', 3), table('quality.tsv', 4)
stats = {}
for rep, tool, wl, w, n, wall, cpu, rss, size, ok in rows:
    s = stats.setdefault((tool, wl), {'ips': [], 'cpu': [], 'rss': 0, 'out': 0, 'ok': ok, 'n': n})
    s['ips'].append(int(n) / float(wall))
    s['cpu'].append(float(cpu))
    s['rss'] = max(s['rss'], int(rss))
    s['out'] = int(size)
    if (tool, wl) in dims:
        s['ok'] = dims[(tool, wl)][0]
    s['wall'] = s.get('wall', []) + [float(wall)]
print(f"workers={workers}")
print(f"{'tool':<11} {'wl':<3} {'img/s':>7} {'range':>13} {'spread':>6} {'wall-s':>6} {'cpu-s':>7} {'RSS-MB':>7} "
      f"{'out-MB':>7} {'ok':>8} {'PSNR':>6} {'min':>6}  ratios (pixmill / tool)")
for wl in sorted({k[1] for k in stats}):
    mine = stats.get((ours[0], wl))
    for tool in ours + peers:
        s = stats.get((tool, wl))
        if not s:
            continue
        ips = statistics.median(s['ips'])
        spread = (max(s['ips']) - min(s['ips'])) / ips * 100
        q = quality.get((tool, wl), ['', ''])
        line = (f"{tool:<11} {wl:<3} {ips:7.2f} {'[%.2f-%.2f]' % (min(s['ips']), max(s['ips'])):>13} "
                f"{spread:5.1f}% {statistics.median(s['wall']):6.1f} {statistics.median(s['cpu']):7.1f} "
                f"{s['rss'] / 1024:7.0f} {s['out'] / 1e6:7.2f} {s['ok'] + '/' + s['n']:>8} {q[0]:>6} {q[1]:>6}")
        if tool != ours[0] and mine:
            ratio = statistics.median(mine['ips']) / ips
            line += f"  x{ratio:.2f}  mem x{mine['rss'] / max(s['rss'], 1):.2f}"
        print(line)
PY
