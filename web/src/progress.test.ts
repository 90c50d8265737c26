import { describe, expect, it } from 'vitest';
import { isFinal, parseEvents, type ProgressEvent } from './progressEvents';

const ev = (message: string, phase = 'backup_db'): ProgressEvent => ({
  phase,
  table_name: '',
  table_index: 0,
  table_total: 0,
  rows_done: 0,
  rows_total: 0,
  file_size: 0,
  message,
});
const wire = (e: ProgressEvent) => 'data: ' + JSON.stringify(e) + '\n\n';

describe('progress stream', () => {
  it('yields whole events whatever the chunk boundaries, keeping the unfinished rest', () => {
    const text = wire(ev('开始备份')) + wire(ev('done'));
    // every split point of the two events gives the same events in order
    for (let cut = 0; cut <= text.length; cut++) {
      const first = parseEvents(text.slice(0, cut));
      const second = parseEvents(first.rest + text.slice(cut));
      const got = [...first.events, ...second.events].map((e) => e.message);
      expect(got, `cut at ${cut}`).toEqual(['开始备份', 'done']);
      expect(second.rest).toBe('');
    }
  });

  it('reads CRLF lines, skips comments and broken events', () => {
    const text = ': keep-alive\r\n\r\n' + 'data: {not json}\r\n\r\n' + wire(ev('x')).replace(/\n/g, '\r\n');
    expect(parseEvents(text).events.map((e) => e.message)).toEqual(['x']);
  });

  it('ends a task at "done" or an "error:" text only', () => {
    const cases: [string, boolean][] = [
      ['done', true],
      ['error: 备份失败: disk full', true],
      ['备份完成，共 0 行', false],
      ['done.', false],
      ['errors: 2', false],
    ];
    for (const [m, want] of cases) expect(isFinal(ev(m)), m).toBe(want);
  });
});
