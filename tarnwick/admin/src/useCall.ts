// Loads a section's data and keeps the failure as a readable text.
import { useCallback, useEffect, useState } from 'react';
import { ApiError } from './api';
import { useAdmin } from './context';
import { errorText } from './texts';

export function useErrorText() {
  const { t } = useAdmin();
  return useCallback((e: unknown) => errorText(t, e instanceof ApiError ? e.code : 'ERR_HTTP'), [t]);
}

export function useLoad<T>(load: () => Promise<T>, deps: unknown[]) {
  const toText = useErrorText();
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    setLoading(true);
    load().then(
      (d) => {
        if (!live) return;
        setData(d);
        setError('');
        setLoading(false);
      },
      (e: unknown) => {
        if (!live) return;
        setError(toText(e));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, round]);
  const reload = useCallback(() => setRound((r) => r + 1), []);
  return { data, error, loading, reload };
}
