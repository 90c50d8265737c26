// Message text with its inline emoji codes ("{,sp12.}": set "sp", picture
// 12) drawn from the console's emoji pictures; the code stays as a tooltip,
// since chat clients may number their pictures differently.
import type { ReactNode } from 'react';

const CODE = /\{,([a-z]{2})(\d{1,4})\.\}/g;

export interface TextPiece {
  text?: string;
  set?: string;
  n?: number;
  code?: string;
}

export function splitEmoji(text: string): TextPiece[] {
  const out: TextPiece[] = [];
  let last = 0;
  for (const m of text.matchAll(CODE)) {
    const at = m.index ?? 0;
    if (at > last) out.push({ text: text.slice(last, at) });
    out.push({ set: m[1], n: Number(m[2]), code: m[0] });
    last = at + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last) });
  return out;
}

export function EmojiText({ text }: { text: string }): ReactNode {
  return (
    <span style={{ whiteSpace: 'pre-wrap', wordBreak: 'break-word' }}>
      {splitEmoji(text).map((p, i) =>
        p.code ? (
          <img
            key={i}
            src={`/emoji/${p.set}/${p.n}.png`}
            alt={p.code}
            title={p.code}
            width={22}
            height={22}
            style={{ verticalAlign: 'text-bottom' }}
          />
        ) : (
          p.text
        ),
      )}
    </span>
  );
}
