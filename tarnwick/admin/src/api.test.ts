import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ApiError, createApi } from './api';
import { startServer } from './testServer';

function storage(values: Record<string, string>) {
  return { getItem: (k: string) => (k in values ? values[k] : null) };
}

describe('forum API client over HTTP', () => {
  let srv: Awaited<ReturnType<typeof startServer>>;
  beforeAll(async () => {
    srv = await startServer({
      '/api/admin/stats': () => ({ status: 200, body: '{"success":true,"total_posts":3}' }),
      '/api/admin/site/save': () => ({ status: 200, body: '{"success":true}' }),
      '/api/auth/me': () => ({ status: 401, body: '{"success":false,"error_code":"ERR_UNAUTHORIZED"}' }),
      '/api/admin/themes': () => ({ status: 403, body: '{"success":false,"error_code":"ERR_FORBIDDEN"}' }),
      '/api/admin/site/theme': () => ({ status: 200, body: '{"success":false,"error_code":"ERR_UNKNOWN_THEME"}' }),
      '/api/broken': () => ({ status: 502, body: '<html>bad gateway</html>', type: 'text/html' }),
    });
  });
  afterAll(() => srv.close());

  function client(values: Record<string, string>) {
    const signIns: number[] = [];
    const api = createApi({
      storage: storage(values),
      fetch: globalThis.fetch,
      toSignIn: () => signIns.push(1),
      origin: srv.origin,
    });
    return { api, signIns };
  }
  const last = () => srv.seen[srv.seen.length - 1];

  it('sends the stored token as a Bearer header, and none without one', async () => {
    const cases: [Record<string, string>, string | undefined][] = [
      [{ token: 'abc123' }, 'Bearer abc123'],
      [{ token: '' }, undefined],
      [{}, undefined],
      [{ other: 'x' }, undefined],
    ];
    for (const [values, want] of cases) {
      const { api } = client(values);
      const r = await api<{ total_posts: number }>('/admin/stats');
      expect(r.total_posts).toBe(3);
      expect(last().method).toBe('GET');
      expect(last().headers.authorization).toBe(want);
    }
  });

  it('posts a body as JSON', async () => {
    const { api } = client({ token: 't' });
    await api('/admin/site/save', { site_title: '论坛', site_desc: '', site_url: '' });
    expect(last().method).toBe('POST');
    expect(last().path).toBe('/api/admin/site/save');
    expect(last().headers['content-type']).toBe('application/json');
    expect(JSON.parse(last().body)).toEqual({ site_title: '论坛', site_desc: '', site_url: '' });
  });

  it('sends the browser to sign-in on 401 only, and fails every error with its code', async () => {
    const cases: [string, string, number, number][] = [
      ['/auth/me', 'ERR_UNAUTHORIZED', 401, 1],
      ['/admin/themes', 'ERR_FORBIDDEN', 403, 0],
      ['/admin/site/theme', 'ERR_UNKNOWN_THEME', 200, 0],
      ['/broken', 'ERR_HTTP', 502, 0],
      ['/nothing', 'ERR_NOT_FOUND', 404, 0],
    ];
    for (const [path, code, status, signIns] of cases) {
      const c = client({ token: 'stale' });
      const err = await c.api(path).then(
        () => null,
        (e: unknown) => e,
      );
      expect(err, path).toBeInstanceOf(ApiError);
      expect((err as ApiError).code, path).toBe(code);
      expect((err as ApiError).status, path).toBe(status);
      expect(c.signIns.length, path).toBe(signIns);
    }
  });

  it('reports a server that cannot be reached as a network error', async () => {
    const dead = await startServer({});
    await dead.close();
    const api = createApi({ storage: storage({}), fetch: globalThis.fetch, toSignIn: () => {}, origin: dead.origin });
    await expect(api('/admin/stats')).rejects.toMatchObject({ code: 'ERR_NETWORK' });
  });
});
