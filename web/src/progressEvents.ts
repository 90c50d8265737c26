// The events of the database tasks' progress stream, as they arrive.
export interface ProgressEvent {
  phase: string;
  table_name: string;
  table_index: number;
  table_total: number;
  rows_done: number;
  rows_total: number;
  file_size: number;
  message: string;
}

export type Phase = 'backup_db' | 'restore_db' | 'migrate_db';

// Splits what has arrived into whole events ("data: <json>" lines ended by a
// blank line); an unfinished event stays in `rest` for the next chunk.
export function parseEvents(text: string): { events: ProgressEvent[]; rest: string } {
  const events: ProgressEvent[] = [];
  const blocks = text.replace(/\r\n/g, '\n').split('\n\n');
  const rest = blocks.pop() ?? '';
  for (const block of blocks) {
    const data = block
      .split('\n')
      .filter((l) => l.startsWith('data:'))
      .map((l) => l.slice(5).replace(/^ /, ''))
      .join('\n');
    if (!data) continue;
    try {
      events.push(JSON.parse(data) as ProgressEvent);
    } catch {
      // a broken event is skipped; the next one still counts
    }
  }
  return { events, rest };
}

export const isFinal = (e: ProgressEvent) => e.message === 'done' || e.message.startsWith('error:');
