# Sourced by the benchmarks that drive the program under Xvfb, after they set `build`:
#   - runs the calling script again inside its own X server (screen KES_BENCH_SCREEN, by default
#     1600x1000x24), with the same arguments;
#   - gives it a temporary folder `work` holding a private HOME and runtime folder, and the
#     environment the GUI tests use (X11 backend, software GL, no compositing);
#   - on exit calls the script's `bench_cleanup` (when it has one: it ends what it started), then
#     removes `work`.
if [ -z "${KES_BENCH_IN_XVFB:-}" ]; then
  exec env KES_BENCH_IN_XVFB=1 xvfb-run -a -s "-screen 0 ${KES_BENCH_SCREEN:-1600x1000x24}" \
    "$0" "$@"
fi
work=$(mktemp -d)
bench_exit() {
  if declare -F bench_cleanup >/dev/null; then bench_cleanup; fi
  rm -rf "$work" 2>/dev/null || true
}
trap bench_exit EXIT
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config \
       XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/run GDK_BACKEND=x11 \
       LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
