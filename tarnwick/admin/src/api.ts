// Every call of the forum API goes through here: "/api" + path, JSON
// bodies, the session cookie, and "Bearer <token>" when the browser keeps a
// token from signing in. A 401 means there is no usable session: the
// browser goes to the sign-in page.

export interface BaseResp {
  success: boolean;
  error_code?: string;
}

// A failed call; code is the forum's error code, or ERR_NETWORK / ERR_HTTP
// when no forum reply came back.
export class ApiError extends Error {
  constructor(public code: string, public status: number) {
    super(code);
  }
}

export interface ApiEnv {
  storage: Pick<Storage, 'getItem'>;
  fetch: typeof fetch;
  toSignIn: () => void;
  origin?: string; // "" for the page's own site
}

export const TOKEN_KEY = 'token';

export type Api = <T = object>(path: string, body?: unknown) => Promise<T & BaseResp>;

// A call is a GET without a body and a POST with one.
export function createApi(env: ApiEnv): Api {
  return async function call<T>(path: string, body?: unknown): Promise<T & BaseResp> {
    const headers: Record<string, string> = { Accept: 'application/json' };
    const token = env.storage.getItem(TOKEN_KEY);
    if (token) headers.Authorization = 'Bearer ' + token;
    const init: RequestInit = { method: body === undefined ? 'GET' : 'POST', headers, credentials: 'include' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res: Response;
    try {
      res = await env.fetch((env.origin ?? '') + '/api' + path, init);
    } catch {
      throw new ApiError('ERR_NETWORK', 0);
    }
    if (res.status === 401) {
      env.toSignIn();
      throw new ApiError('ERR_UNAUTHORIZED', 401);
    }
    let reply: T & BaseResp;
    try {
      reply = (await res.json()) as T & BaseResp;
    } catch {
      throw new ApiError('ERR_HTTP', res.status);
    }
    if (!reply || reply.success !== true) {
      throw new ApiError(reply?.error_code || 'ERR_HTTP', res.status);
    }
    return reply;
  };
}
