// CSV text for the user export, the import template and the import reader
// (RFC 4180). The writer and the reader are each other's inverse: a value
// holding a comma, a double quote or a line break is written in double quotes
// with inner quotes doubled, and the reader keeps a quoted line break as part
// of its cell, so names and job texts with line breaks survive a round trip.
// A value that a spreadsheet program would run as a formula is written after
// a "'" (its mark for plain text), and the reader takes the mark off again.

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

// A cell that begins with =, +, -, @, a tab or a carriage return and is not
// a plain number is one a spreadsheet program takes for a formula. Marks
// already in front count as part of the start: a value "'=x" is written
// "''=x", so the reader, which takes one mark off such a cell, gives back
// every value exactly as it was.
const formulaStart = /^'*[=+\-@\t\r]/;
const plainNumber = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;

function startsFormula(value: string): boolean {
  return formulaStart.test(value) && !plainNumber.test(value.replace(/^'+/, ''));
}

/**
 * One cell as written: after a "'" when it would start a formula, and quoted
 * only when it holds a comma, a quote or a line break.
 */
export function csvField(value: string): string {
  if (startsFormula(value)) value = "'" + value;
  if (/[",\r\n]/.test(value)) return '"' + value.replace(/"/g, '""') + '"';
  return value;
}

/** A cell's value as read: the writer's "'" before a formula start taken off. */
function cellValue(cell: string): string {
  return cell.startsWith("'") && startsFormula(cell) ? cell.slice(1) : cell;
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
 * stays in the cell exactly as written (LF or CR LF). The "'" that the
 * writer puts before a formula start is taken off before trimming.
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
    const value = cellValue(cell);
    cells.push(trim ? value.trim() : value);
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
