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
