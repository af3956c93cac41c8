#!/usr/bin/env bash
# Times clipboard_read of a 3840 x 2160 picture that xclip serves on Xvfb, first as image/png and
# then as image/bmp, through kes-invoke --clipboard x11 (less a no-op call of the same tool), beside
# `xclip -o -t image/png` and `xclip -o -t image/bmp | convert bmp:- png:-` in the same run.
# Prints png_ms, xclip_png_ms, bmp_ms, xclip_convert_ms, then ratio_png and ratio_bmp. Goals:
# ratio_png <= 2.0, ratio_bmp <= 1.5.
# Usage: bench/clipboard_read.sh [build dir]
set -euo pipefail
build=$(realpath "${1:-build}")
invoke="$build/kes-invoke"
work=$(mktemp -d)
xvfb_pid="" xclip_pid=""
cleanup() {
  [ -n "$xclip_pid" ] && kill "$xclip_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
read -r number <"$work/display"
export DISPLAY=":$number" HOME="$work" GDK_BACKEND=x11

# A picture that does not compress to nothing: noise over a gradient.
convert -size 3840x2160 gradient:red-blue -attenuate 0.3 +noise Uniform "$work/pic.png"
convert "$work/pic.png" -type TrueColor "BMP3:$work/pic.bmp"

ms_of() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

serve() {  # xclip offers one target until the next offer takes over
  [ -n "$xclip_pid" ] && kill "$xclip_pid" 2>/dev/null || true
  xclip -quiet -selection clipboard -t "$1" -i "$2" 2>/dev/null &
  xclip_pid=$!
  until xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx "$1"; do sleep 0.05; done
}

best() {  # the least of three runs of a command
  local b="" t
  for _ in 1 2 3; do
    t=$(ms_of "$@")
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  echo "$b"
}

noop=$(best "$invoke" --clipboard x11 --data-root "$work/root" --script /dev/null)
serve image/png "$work/pic.png"
png_ms=$(($(best "$invoke" --clipboard x11 --data-root "$work/root" clipboard_read '{}') - noop))
xclip_png_ms=$(best xclip -o -selection clipboard -t image/png)
serve image/bmp "$work/pic.bmp"
bmp_ms=$(($(best "$invoke" --clipboard x11 --data-root "$work/root" clipboard_read '{}') - noop))
xclip_convert_ms=$(best sh -c 'xclip -o -selection clipboard -t image/bmp | convert bmp:- png:-')
[ "$xclip_png_ms" -lt 1 ] && xclip_png_ms=1
[ "$xclip_convert_ms" -lt 1 ] && xclip_convert_ms=1

echo "png_ms $png_ms"
echo "xclip_png_ms $xclip_png_ms"
echo "bmp_ms $bmp_ms"
echo "xclip_convert_ms $xclip_convert_ms"
python3 -c "print('ratio_png %.2f' % ($png_ms / $xclip_png_ms)); print('ratio_bmp %.2f' % ($bmp_ms / $xclip_convert_ms))"
