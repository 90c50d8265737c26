import { describe, expect, it } from 'vitest';
import { chooseLang, loadLang, loadTheme, TOKEN_STORAGE_KEY, TokenStore } from './prefs';

class MemoryStorage implements Storage {
  private m = new Map<string, string>();
  get length() {
    return this.m.size;
  }
  clear() {
    this.m.clear();
  }
  getItem(k: string) {
    return this.m.has(k) ? this.m.get(k)! : null;
  }
  key(i: number) {
    return [...this.m.keys()][i] ?? null;
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
  setItem(k: string, v: string) {
    this.m.set(k, String(v));
  }
}

describe('language choice', () => {
  const cases: [string[], string][] = [
    [['zh-TW'], 'zh-TW'],
    [['zh-HK', 'en'], 'zh-TW'],
    [['zh-Hant'], 'zh-TW'],
    [['zh-Hant-TW'], 'zh-TW'],
    [['zh-hk'], 'zh-TW'],
    [['zh-CN'], 'zh-CN'],
    [['zh'], 'zh-CN'],
    [['zh-Hans-HK'], 'zh-CN'],
    [['zh-SG'], 'zh-CN'],
    [['en-US'], 'en-US'],
    [['en-GB', 'zh-TW'], 'en-US'],
    [['en'], 'en-US'],
    [['fr-FR', 'de'], 'zh-CN'],
    [['fr-FR', 'en-US'], 'en-US'],
    [['ja', 'zh-TW'], 'zh-TW'],
    [[], 'zh-CN'],
  ];
  it.each(cases)('%j -> %s', (langs, want) => {
    expect(chooseLang(langs)).toBe(want);
  });

  it('a saved choice wins over the browser, a bad one does not', () => {
    const local = new MemoryStorage();
    local.setItem('kestrova-manager-lang', 'en-US');
    expect(loadLang(local, ['zh-TW'])).toBe('en-US');
    local.setItem('kestrova-manager-lang', 'xx');
    expect(loadLang(local, ['zh-TW'])).toBe('zh-TW');
  });

  it('the theme is dark unless light was chosen', () => {
    const local = new MemoryStorage();
    expect(loadTheme(local)).toBe('dark');
    local.setItem('kestrova-manager-theme', 'light');
    expect(loadTheme(local)).toBe('light');
    local.setItem('kestrova-manager-theme', 'blue');
    expect(loadTheme(local)).toBe('dark');
  });
});

describe('token storage', () => {
  it('keeps a remembered token in localStorage, any other in sessionStorage, never both', () => {
    const local = new MemoryStorage();
    const session = new MemoryStorage();
    const store = new TokenStore(local, session);
    expect(store.get()).toBeNull();

    store.set('remembered', true);
    expect(local.getItem(TOKEN_STORAGE_KEY)).toBe('remembered');
    expect(session.getItem(TOKEN_STORAGE_KEY)).toBeNull();
    expect(store.get()).toBe('remembered');

    // A later sign-in without remember-me must not leave the old token
    // behind in localStorage, where it would outlive the tab.
    store.set('tab-only', false);
    expect(session.getItem(TOKEN_STORAGE_KEY)).toBe('tab-only');
    expect(local.getItem(TOKEN_STORAGE_KEY)).toBeNull();
    expect(store.get()).toBe('tab-only');

    store.set('remembered-again', true);
    expect(session.getItem(TOKEN_STORAGE_KEY)).toBeNull();
    expect(store.get()).toBe('remembered-again');

    store.clear();
    expect(store.get()).toBeNull();
    expect(local.length + session.length).toBe(0);
  });
});
