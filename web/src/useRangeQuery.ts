// A statistics query over a named range, or a custom one between two dates
// (asked only once both are chosen). A refused range leaves no data and the
// server's message, translated.
import { useEffect, useState } from 'react';
import { apiJson, ApiError } from './api';
import { useConsole } from './context';

export function useRangeQuery<T>(path: string, range: string, dates: [string, string]) {
  const { st } = useConsole();
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    if (range === 'custom' && (!dates[0] || !dates[1])) return;
    const q = new URLSearchParams({ range });
    if (range === 'custom') {
      q.set('from', dates[0]);
      q.set('to', dates[1]);
    }
    setError('');
    apiJson<T>(path + '?' + q.toString())
      .then((r) => setData(r.data ?? ({} as T)))
      .catch((e) => {
        setData(null);
        setError(st(e instanceof ApiError ? e.message : String(e)));
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, range, dates]);

  return { data, error };
}
