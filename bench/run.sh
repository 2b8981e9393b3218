#!/usr/bin/env bash
# Throughput of pixmill-run against the peer tools, on the shared corpus.
#
#   bench/run.sh OUT_DIR [WORKERS]
#
# Builds the corpus (once) with the shared make-corpus.sh, then for each
# repetition runs our five workloads and one repetition of the shared
# peers.sh, so that we and the peers alternate within one run. Prints one
# table: images/s (median), CPU seconds, peak RSS, output size, outputs of
# the requested size, and our ratio to each peer.
#
# Environment: REPS (3), WORKLOADS ("w1 w2 w3 w4 w5"), PEERS
# ("sharp sharp-full vips im"), SHARED (../shared beside the repository).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
OUT=${1:?usage: bench/run.sh OUT_DIR [WORKERS]}
W=${2:-$(nproc)}
REPS=${REPS:-3}
WORKLOADS=${WORKLOADS:-"w1 w2 w3 w4 w5"}
PEERS=${PEERS:-"sharp sharp-full vips im"}
SHARED=${SHARED:-$(cd "$root/../shared" && pwd)}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
CORPUS=$OUT/corpus

PIN=()
[ "$W" -lt "$(nproc)" ] && PIN=(taskset -c "0-$((W - 1))")

# A release build of our own, apart from the test builds.
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXMILL_BUILD_TESTS=OFF \
  -DPIXMILL_BUILD_GUI=OFF >/dev/null
cmake --build "$root/build-bench" --target pixmill-run >/dev/null
run=$root/build-bench/bin/pixmill-run

[ -f "$CORPUS/.done" ] || { bash "$SHARED/bench/make-corpus.sh" "$CORPUS" && touch "$CORPUS/.done"; }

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

printf 'rep\ttool\tworkload\tworkers\timages\twall_s\tcpu_s\tmaxrss_kb\tout_bytes\tdims_ok\n' >"$OUT/ours.tsv"
: >"$OUT/peers.tsv"
for rep in $(seq 1 "$REPS"); do
  for wl in $WORKLOADS; do
    o=$OUT/out/pixmill-$wl
    rm -rf "$o"; mkdir -p "$o"
    options "$wl" "$o" >"$OUT/.options-$wl.json"
    input=$CORPUS/jpeg; [ "$wl" = w5 ] && input=$CORPUS/png-alpha
    n=$(ls "$input" | wc -l)
    "${PIN[@]}" env time -f '%e %U %S %M' -o "$OUT/.stat" \
      "$run" --options "$OUT/.options-$wl.json" "$input" >"$OUT/.summary-$wl.json" 2>/dev/null
    read -r e u s m <"$OUT/.stat"
    bytes=$(find "$o" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
    converted=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["converted"])' "$OUT/.summary-$wl.json")
    printf '%s\tpixmill\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$wl" "$W" "$n" "$e" \
      "$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')" "$m" "$bytes" "$converted" >>"$OUT/ours.tsv"
  done
  REPS=1 TOOLS="$PEERS" WORKLOADS="$WORKLOADS" bash "$SHARED/bench/peers.sh" "$CORPUS" "$OUT/peers" "$W" >/dev/null
  tail -n +2 "$OUT/peers/runs.tsv" | awk -F'\t' -v r="$rep" 'BEGIN {OFS = "\t"} {$1 = r; print}' >>"$OUT/peers.tsv"
done

# Table: median images/s per tool and workload, our ratio to each peer.
python3 - "$OUT/ours.tsv" "$OUT/peers.tsv" "$W" "$PEERS" <<'PY'
import csv, statistics, sys
rows = []
for path in sys.argv[1:3]:
    with open(path) as f:
        for line in f:
            p = line.rstrip('\n').split('\t')
            if len(p) < 10 or p[0] == 'rep':
                continue
            rows.append(p)
workers, peers = sys.argv[3], sys.argv[4].split()
stats = {}
for rep, tool, wl, w, n, wall, cpu, rss, out, ok in rows:
    s = stats.setdefault((tool, wl), {'ips': [], 'cpu': [], 'rss': 0, 'out': 0, 'ok': ok, 'n': n})
    s['ips'].append(int(n) / float(wall))
    s['cpu'].append(float(cpu))
    s['rss'] = max(s['rss'], int(rss))
    s['out'] = int(out)
print(f"workers={workers}")
print(f"{'tool':<11} {'wl':<3} {'img/s':>7} {'cpu-s':>7} {'RSS-MB':>7} {'out-MB':>7} {'ok':>7}  ratios (ours / peer)")
for wl in sorted({k[1] for k in stats}):
    ours = stats.get(('pixmill', wl))
    for tool in ['pixmill'] + peers:
        s = stats.get((tool, wl))
        if not s:
            continue
        ips = statistics.median(s['ips'])
        line = (f"{tool:<11} {wl:<3} {ips:7.2f} {statistics.median(s['cpu']):7.1f} "
                f"{s['rss'] / 1024:7.0f} {s['out'] / 1e6:7.2f} {s['ok'] + '/' + s['n']:>7}")
        if tool != 'pixmill' and ours:
            ratio = statistics.median(ours['ips']) / ips
            line += f"  x{ratio:.2f}  mem x{ours['rss'] / max(s['rss'], 1):.2f}"
        print(line)
PY
