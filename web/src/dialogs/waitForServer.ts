// After a restart: wait until the server answers again. The first answer
// may still come from the old process, so the wait starts a moment later.
import { apiFetch } from '../api';

export async function waitForServer(limitMs = 180_000, firstDelayMs = 2_000): Promise<boolean> {
  const end = Date.now() + limitMs;
  await new Promise((r) => setTimeout(r, firstDelayMs));
  while (Date.now() < end) {
    try {
      const res = await apiFetch('/api/version');
      if (res.ok) return true;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 1_000));
  }
  return false;
}
