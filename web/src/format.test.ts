import { describe, expect, it } from 'vitest';
import { formatBytes, formatDuration } from './format';

describe('formats', () => {
  it('writes sizes in the largest unit that keeps the number at 1 or more', () => {
    const cases: [number, string][] = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1024, '1.00 KB'],
      [4388, '4.29 KB'],
      [1024 * 1024 - 1, '1.00 MB'],
      [1023.99 * 1024, '1023.99 KB'],
      [1024 * 1024, '1.00 MB'],
      [5 * 1024 ** 3, '5.00 GB'],
      [3 * 1024 ** 5, '3072.00 TB'],
      [-5, '0 B'],
      [Number.NaN, '0 B'],
    ];
    for (const [n, want] of cases) expect(formatBytes(n), String(n)).toBe(want);
  });

  it('writes spans as hh:mm:ss with whole days in front', () => {
    const cases: [number, string][] = [
      [0, '00:00:00'],
      [59.9, '00:00:59'],
      [3661, '01:01:01'],
      [86399, '23:59:59'],
      [86400, '1d 00:00:00'],
      [2 * 86400 + 3 * 3600 + 4 * 60 + 5, '2d 03:04:05'],
      [-10, '00:00:00'],
    ];
    for (const [n, want] of cases) expect(formatDuration(n), String(n)).toBe(want);
  });
});
