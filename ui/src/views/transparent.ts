// Windows that lie over the screen (toast, ruler) are see-through: the page must be too, so only
// what the view draws is seen.
import { useEffect } from 'preact/hooks';

export const TRANSPARENT_CLASS = 'transparent-page';

export function useTransparentPage(): void {
  useEffect(() => {
    const root = document.documentElement;
    root.classList.add(TRANSPARENT_CLASS);
    return () => root.classList.remove(TRANSPARENT_CLASS);
  }, []);
}
