// Icons of the embedded icon set, drawn in the text colour of where they stand (a mask over
// currentColor), so they follow the theme and need no emoji font.
import clockHistory from 'bootstrap-icons/icons/clock-history.svg';
import download from 'bootstrap-icons/icons/download.svg';
import globe from 'bootstrap-icons/icons/globe.svg';
import lockFill from 'bootstrap-icons/icons/lock-fill.svg';
import pinAngleFill from 'bootstrap-icons/icons/pin-angle-fill.svg';
import trash from 'bootstrap-icons/icons/trash.svg';
import unlock from 'bootstrap-icons/icons/unlock.svg';
import volumeMuteFill from 'bootstrap-icons/icons/volume-mute-fill.svg';

const ICONS = {
  download,
  globe,
  history: clockHistory,
  locked: lockFill,
  muted: volumeMuteFill,
  pin: pinAngleFill,
  trash,
  unlocked: unlock,
} as const;

export type IconName = keyof typeof ICONS;

// Fetched as the page starts, so the first frame that shows an icon has it: a mask image still
// loading is drawn empty, and the icons then come in a frame later.
const preloaded: HTMLImageElement[] = [];
export function preloadIcons(): void {
  if (preloaded.length || typeof Image === 'undefined') return;
  for (const url of Object.values(ICONS)) {
    const image = new Image();
    // As a mask image is fetched, so the two share one cache entry.
    image.crossOrigin = 'anonymous';
    image.src = url;
    preloaded.push(image);
  }
}

export function Icon({ name, class: extra, label }: { name: IconName; class?: string; label?: string }) {
  const mask = `url("${ICONS[name]}")`;
  return (
    <span
      class={extra ? `icon ${extra}` : 'icon'}
      data-icon={name}
      style={{ maskImage: mask, WebkitMaskImage: mask }}
      role={label ? 'img' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : 'true'}
    />
  );
}
