import React from 'react';
import ReactDOM from 'react-dom/client';
import { ApiError, createApi } from './api';
import App from './App';
import type { SignedInUser, SiteConfig } from './context';
import { SITE_TITLE_KEY, USER_KEY } from './storage';
import { errorText, loadTexts, makeTranslate } from './texts';

const api = createApi({
  storage: window.localStorage,
  fetch: window.fetch.bind(window),
  // Back to this section once signed in, as the forum's own pages do.
  toSignIn: () => window.location.assign('/signin?redirect=' + encodeURIComponent(window.location.pathname)),
});

function setSiteTitle(title: string) {
  if (!title) return;
  document.title = title;
  window.localStorage.setItem(SITE_TITLE_KEY, title);
}

async function boot() {
  const root = ReactDOM.createRoot(document.getElementById('root')!);
  const t = makeTranslate(await loadTexts(window.fetch.bind(window)));

  // The site facts are read once; without them the page still works, with
  // the user section hidden and no administrator check of its own.
  let config: SiteConfig = { site_title: '', allow_register: false, is_standalone: false, admin_uid: 0, version: '' };
  try {
    config = { ...config, ...(await api<Partial<SiteConfig>>('/tarnwick/config')) };
  } catch {
    // kept as above
  }
  setSiteTitle(config.site_title);

  let user: SignedInUser;
  try {
    user = (await api<{ user: SignedInUser }>('/auth/me')).user;
  } catch (e) {
    window.localStorage.removeItem(USER_KEY);
    // A 401 is already on its way to the sign-in page.
    if (e instanceof ApiError && e.code === 'ERR_UNAUTHORIZED') return;
    root.render(<p className="adm-boot-error">{errorText(t, e instanceof ApiError ? e.code : 'ERR_HTTP')}</p>);
    return;
  }
  window.localStorage.setItem(USER_KEY, JSON.stringify({ user }));

  root.render(
    <React.StrictMode>
      <App t={t} api={api} config={config} user={user} setSiteTitle={setSiteTitle} />
    </React.StrictMode>,
  );
}

void boot();
