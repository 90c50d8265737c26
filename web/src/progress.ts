// The database tasks' progress stream. It needs the session, so it is read
// with fetch() and a body reader rather than EventSource. The server sends
// nothing, not even its headers, before the first event: the caller opens
// the stream, then starts its task without waiting for an answer here.
import { apiFetch } from './api';
import { isFinal, parseEvents, type Phase, type ProgressEvent } from './progressEvents';

export { isFinal, parseEvents, type Phase, type ProgressEvent };

// How long the stream stays open after the final event.
export const CLOSE_AFTER_MS = 1_000;

// Reads the stream, hands on the events of one task (its phase), and closes
// about a second after that task's final event.
export function watchProgress(phase: Phase, onEvent: (e: ProgressEvent) => void, onClosed?: () => void): { close: () => void } {
  const abort = new AbortController();
  let closing = 0;
  const close = () => {
    window.clearTimeout(closing);
    abort.abort();
  };
  (async () => {
    try {
      const res = await apiFetch('/api/database/backup_progress', { signal: abort.signal, cache: 'no-store' });
      if (!res.ok || !res.body) return;
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffered = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffered += decoder.decode(value, { stream: true });
        const { events, rest } = parseEvents(buffered);
        buffered = rest;
        for (const e of events) {
          if (e.phase !== phase) continue;
          onEvent(e);
          if (isFinal(e) && !closing) closing = window.setTimeout(close, CLOSE_AFTER_MS);
        }
      }
    } catch {
      // aborted, or the connection ended
    } finally {
      onClosed?.();
    }
  })();
  return { close };
}
