// The console's preferences and its session token in the browser's storage.
export type Lang = 'zh-CN' | 'zh-TW' | 'en-US';
export type Theme = 'dark' | 'light';

export const PREFIX = 'kestrova-manager-';
const TOKEN_KEY = PREFIX + 'token';

// The first language the browser lists that the console speaks; Chinese
// written in Hong Kong and Taiwan, or marked traditional, gets traditional
// characters; anything else gets simplified Chinese.
export function chooseLang(languages: readonly string[]): Lang {
  for (const raw of languages) {
    const l = raw.toLowerCase();
    if (l === 'zh-tw' || l === 'zh-hk' || l.startsWith('zh-hant') || l.startsWith('zh-tw-') || l.startsWith('zh-hk-')) {
      return 'zh-TW';
    }
    if (l === 'zh' || l.startsWith('zh-')) return 'zh-CN';
    if (l === 'en' || l.startsWith('en-')) return 'en-US';
  }
  return 'zh-CN';
}

export function loadLang(local: Storage, languages: readonly string[]): Lang {
  const saved = local.getItem(PREFIX + 'lang');
  if (saved === 'zh-CN' || saved === 'zh-TW' || saved === 'en-US') return saved;
  return chooseLang(languages);
}

export function saveLang(local: Storage, lang: Lang) {
  local.setItem(PREFIX + 'lang', lang);
}

export function loadTheme(local: Storage): Theme {
  return local.getItem(PREFIX + 'theme') === 'light' ? 'light' : 'dark';
}

export function saveTheme(local: Storage, theme: Theme) {
  local.setItem(PREFIX + 'theme', theme);
}

// A remembered sign-in outlives the browser session, so its token goes to
// localStorage; any other stays in sessionStorage and ends with the tab.
// Only one place ever holds a token.
export class TokenStore {
  constructor(private local: Storage, private session: Storage) {}

  get(): string | null {
    return this.session.getItem(TOKEN_KEY) ?? this.local.getItem(TOKEN_KEY);
  }

  set(token: string, remember: boolean) {
    this.clear();
    (remember ? this.local : this.session).setItem(TOKEN_KEY, token);
  }

  clear() {
    this.local.removeItem(TOKEN_KEY);
    this.session.removeItem(TOKEN_KEY);
  }
}

export const TOKEN_STORAGE_KEY = TOKEN_KEY;
