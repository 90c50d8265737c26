// Runs `f` now and every `ms` while the page is visible; a hidden tab asks
// nothing, and coming back asks at once.
import { useEffect, useRef } from 'react';

export function usePolling(f: () => void, ms: number) {
  const latest = useRef(f);
  latest.current = f;
  useEffect(() => {
    let id = 0;
    const start = () => {
      if (id) return;
      latest.current();
      id = window.setInterval(() => latest.current(), ms);
    };
    const stop = () => {
      window.clearInterval(id);
      id = 0;
    };
    const onVisibility = () => (document.visibilityState === 'visible' ? start() : stop());
    if (document.visibilityState !== 'hidden') start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [ms]);
}
