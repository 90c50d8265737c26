// CSV text for the user export, the import template and the import reader
// (RFC 4180). The writer and the reader are each other's inverse: a value
// holding a comma, a double quote or a line break is written in double quotes
// with inner quotes doubled, and the reader keeps a quoted line break as part
// of its cell, so names and job texts with line breaks survive a round trip.

export const BOM = '\uFEFF';

export interface CSVWriteOptions {
  /** Start the text with U+FEFF so spreadsheet programs read it as UTF-8. */
  bom?: boolean;
  /** End the last line with a line feed too (the import template does). */
  finalNewline?: boolean;
}

export interface CSVReadOptions {
  /** Trim white space around each cell (the import page does; default true). */
  trim?: boolean;
}

/** One cell as written: quoted only when it holds a comma, a quote or a line break. */
export function csvField(value: string): string {
  if (/[",\r\n]/.test(value)) return '"' + value.replace(/"/g, '""') + '"';
  return value;
}

/** Rows to CSV text; lines are separated by a single line feed. */
export function toCSV(rows: string[][], opts: CSVWriteOptions = {}): string {
  let text = rows.map((row) => row.map(csvField).join(',')).join('\n');
  if (opts.finalNewline && rows.length > 0) text += '\n';
  return (opts.bom ? BOM : '') + text;
}

/**
 * CSV text to rows. A leading U+FEFF is dropped; a record ends at a line feed
 * or a carriage return and line feed outside quotes; a record that is blank
 * after trimming is skipped. A double quote opens or closes quoting, two
 * double quotes inside quotes stand for one, and a line break inside quotes
 * stays in the cell exactly as written (LF or CR LF).
 */
export function parseCSV(text: string, opts: CSVReadOptions = {}): string[][] {
  const trim = opts.trim ?? true;
  if (text.startsWith(BOM)) text = text.slice(1);
  const rows: string[][] = [];
  let cells: string[] = [];
  let cell = '';
  let raw = ''; // the record's own text, to tell a blank line
  let quoted = false;

  const endCell = () => {
    cells.push(trim ? cell.trim() : cell);
    cell = '';
  };
  const endRecord = () => {
    endCell();
    if (raw.trim() !== '') rows.push(cells);
    cells = [];
    raw = '';
  };

  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      raw += c;
      if (c === '"') {
        if (text[i + 1] === '"') {
          cell += '"';
          raw += '"';
          i++;
        } else {
          quoted = false;
        }
      } else {
        cell += c;
      }
      continue;
    }
    if (c === '\n' || (c === '\r' && text[i + 1] === '\n')) {
      if (c === '\r') i++;
      endRecord();
      continue;
    }
    raw += c;
    if (c === '"') quoted = true;
    else if (c === ',') endCell();
    else cell += c;
  }
  if (raw !== '' || cells.length > 0) endRecord();
  return rows;
}
