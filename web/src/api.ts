// Every console request goes through here: the session token is added to
// same-origin /api/ requests that carry no Authorization of their own, and
// a 401 outside /api/auth/ means the session is gone.
import { TokenStore } from './prefs';

export const tokens = new TokenStore(window.localStorage, window.sessionStorage);

let onSessionLost: () => void = () => {
  window.location.assign('/login');
};

export function setSessionLostHandler(f: () => void) {
  onSessionLost = f;
}

function isSameOriginApi(url: URL): boolean {
  return url.origin === window.location.origin && url.pathname.startsWith('/api/');
}

export async function apiFetch(input: string, init: RequestInit = {}): Promise<Response> {
  const url = new URL(input, window.location.href);
  const headers = new Headers(init.headers);
  const token = tokens.get();
  if (isSameOriginApi(url) && token && !headers.has('Authorization')) {
    headers.set('Authorization', 'Bearer ' + token);
  }
  const res = await fetch(url.toString(), { ...init, headers });
  if (res.status === 401 && isSameOriginApi(url) && !url.pathname.startsWith('/api/auth/')) {
    tokens.clear();
    onSessionLost();
  }
  return res;
}

export interface ApiReply<T = unknown> {
  status?: string;
  message?: string;
  data?: T;
  [key: string]: unknown;
}

export class ApiError extends Error {
  constructor(message: string, public httpStatus: number) {
    super(message);
  }
}

// A JSON request; a reply whose status is "error" (or an HTTP error) throws
// with the server's message, for the caller to show translated.
export async function apiJson<T = unknown>(path: string, body?: unknown, method?: string): Promise<ApiReply<T>> {
  const init: RequestInit = { method: method ?? (body === undefined ? 'GET' : 'POST') };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { 'Content-Type': 'application/json' };
  }
  const res = await apiFetch(path, init);
  let reply: ApiReply<T> = {};
  try {
    reply = (await res.json()) as ApiReply<T>;
  } catch {
    throw new ApiError(res.statusText || String(res.status), res.status);
  }
  if (!res.ok || reply.status === 'error') {
    throw new ApiError(reply.message ?? (res.statusText || String(res.status)), res.status);
  }
  return reply;
}
