import { describe, expect, it } from 'vitest';
import { splitEmoji } from './emoji';

describe('emoji codes in message text', () => {
  it.each([
    ['plain text', [{ text: 'plain text' }]],
    ['hi{,sp1.}!', [{ text: 'hi' }, { set: 'sp', n: 1, code: '{,sp1.}' }, { text: '!' }]],
    ['{,an1234.}{,fd07.}', [{ set: 'an', n: 1234, code: '{,an1234.}' }, { set: 'fd', n: 7, code: '{,fd07.}' }]],
    // not codes: upper case, five digits, no digits, missing full stop
    ['{,SP1.}{,sp12345.}{,sp.}{,sp1}', [{ text: '{,SP1.}{,sp12345.}{,sp.}{,sp1}' }]],
  ])('%s', (text, pieces) => {
    expect(splitEmoji(text)).toEqual(pieces);
  });
});
