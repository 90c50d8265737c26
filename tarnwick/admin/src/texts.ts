// The admin page's texts come from the forum's language file: a flat JSON
// object of key -> text. Keys that begin with "_" are notes for translators
// and are dropped; the page's own labels are the keys under "admin.".

export type Texts = Record<string, string>;
export type Translate = (key: string, vars?: Record<string, string | number>) => string;

export const LANG_URL = '/langs/zh-CN.json';

export function parseTexts(raw: unknown): Texts {
  const out: Texts = {};
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return out;
  for (const [k, v] of Object.entries(raw as Record<string, unknown>)) {
    if (k.startsWith('_') || typeof v !== 'string') continue;
    out[k] = v;
  }
  return out;
}

// No file, or one that is not JSON, gives no texts: the page then shows
// its keys, which is still usable.
export async function loadTexts(fetchFn: typeof fetch, url = LANG_URL): Promise<Texts> {
  try {
    const res = await fetchFn(url, { credentials: 'include' });
    if (!res.ok) return {};
    return parseTexts(await res.json());
  } catch {
    return {};
  }
}

// A text with its {name} placeholders filled; a missing key shows itself.
export function makeTranslate(texts: Texts): Translate {
  return (key, vars) => {
    const text = texts[key] ?? key;
    if (!vars) return text;
    return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in vars ? String(vars[name]) : m));
  };
}

// An error code as a sentence: "admin.err.<code>" when the file has it,
// else the general failure text with the code itself.
export function errorText(t: Translate, code: string): string {
  const key = 'admin.err.' + code;
  const text = t(key);
  return text === key ? t('admin.err.unknown', { code }) : text;
}
