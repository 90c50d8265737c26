// Words that belong to one page live beside it as [simplified, traditional,
// English] triples; this picks the one for the console's language.
import type { Lang } from './prefs';

export type Triple = readonly [string, string, string];

export function pick(lang: Lang, w: Triple): string {
  return lang === 'zh-TW' ? w[1] : lang === 'en-US' ? w[2] : w[0];
}

export function wordsFor<K extends string>(lang: Lang, table: Record<K, Triple>): (k: K) => string {
  return (k) => pick(lang, table[k]);
}
