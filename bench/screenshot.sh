#!/usr/bin/env bash
# Capture and save of a 3840 x 2160 screen on Xvfb, 10 runs each: the program's capture_region +
# save_screenshot against ImageMagick's `import -window root` + `convert` to PNG of the same area,
# in the same run. Prints both medians and `ratio R` (goal: R <= 1.5). Memory, as multiples of
# width x height x 4 bytes: `idle_ratio` (the program before its first capture), `peak_ratio` (the
# whole process at its peak) and `capture_ratio`, the peak above idle: what capturing and saving
# costs. The memory goal (< 3) is compared with `capture_ratio`; the idle program (GTK and the
# web engine's library loaded) is above it on its own.
# Usage: bench/screenshot.sh [build-dir]   (default: build)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
runs=10
cat >"$work/run.sh" <<SCRIPT
#!/usr/bin/env bash
set -euo pipefail
"$build/screenshot_bench" $runs "$work/shots" >"$work/ours.txt"
for i in \$(seq $runs); do
  start=\$(date +%s%N)
  import -window root "$work/raw.miff"
  convert "$work/raw.miff" "$work/im.png"
  end=\$(date +%s%N)
  echo "run_ms \$(( (end - start) / 1000000 ))" >>"$work/theirs.txt"
done
SCRIPT
chmod +x "$work/run.sh"
xvfb-run -a -s "-screen 0 3840x2160x24" "$work/run.sh"
median() { grep '^run_ms' "$1" | awk '{print $2}' | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ours=$(median "$work/ours.txt")
theirs=$(median "$work/theirs.txt")
peak=$(awk '/^peak_rss_kb/ {print $2}' "$work/ours.txt")
idle=$(awk '/^idle_rss_kb/ {print $2}' "$work/ours.txt")
area=$((3840 * 2160 * 4))
echo "kestrova_p50_ms $ours"
echo "imagemagick_p50_ms $theirs"
echo "ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')"
echo "idle_rss_kb $idle"
echo "peak_rss_kb $peak"
ratio_of() { awk -v k="$1" -v a="$area" 'BEGIN {printf "%.2f", k * 1024 / a}'; }
echo "idle_ratio $(ratio_of "$idle")"
echo "peak_ratio $(ratio_of "$peak")"
echo "capture_ratio $(ratio_of $((peak - idle))) (peak above idle; the goal < 3 is compared with this)"
