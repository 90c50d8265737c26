// Writes dist/emoji/<set>/<n>.png and dist/emoji/emoji-map.json after the
// bundle build. The list and order come from Unicode's emoji-test.txt (the
// fully-qualified entries, without skin-tone variants), sorted into eight
// sets by their group and numbered from 1 in file order; each picture is
// the matching Twemoji SVG (CC-BY 4.0) drawn at 72 px by rsvg-convert. The
// PNGs are kept in node_modules/.cache, named after their SVG, so that
// later builds only copy them.
import { execFile } from 'node:child_process';
import { cpus } from 'node:os';
import { copyFile, mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const testFile = process.env.KV_EMOJI_TEST ?? '/usr/share/unicode/emoji/emoji-test.txt';
const svgDir = join(web, 'node_modules/@twemoji/svg');
const cache = join(web, 'node_modules/.cache/kestrova-emoji');
const out = join(web, 'dist/emoji');
const SIZE = 72;

export const GROUP_SETS = {
  'Smileys & Emotion': 'sp',
  'People & Body': 'sp',
  'Animals & Nature': 'an',
  'Food & Drink': 'fd',
  'Travel & Places': 'tp',
  Activities: 'ac',
  Objects: 'ob',
  Symbols: 'sy',
  Flags: 'fl',
};

// The entries of emoji-test.txt, by set, in file order.
export function readEmojiTest(text) {
  const sets = {};
  let group = '';
  for (const line of text.split('\n')) {
    const g = /^# group: (.+)$/.exec(line);
    if (g) {
      group = g[1].trim();
      continue;
    }
    const m = /^([0-9A-F ]+?)\s*; fully-qualified\s*#/.exec(line);
    if (!m || !GROUP_SETS[group]) continue;
    const cps = m[1].split(' ').map((h) => parseInt(h, 16));
    if (cps.some((c) => c >= 0x1f3fb && c <= 0x1f3ff)) continue;
    (sets[GROUP_SETS[group]] ??= []).push(cps);
  }
  return sets;
}

// Twemoji names a picture by its code points in lower-case hex joined by
// "-", leaving out U+FE0F unless the sequence has a zero-width joiner; a
// few files keep or drop it the other way, so both are tried.
function svgFor(cps) {
  const hex = (list) => list.map((c) => c.toString(16)).join('-');
  const bare = cps.filter((c) => c !== 0xfe0f);
  const names = cps.includes(0x200d) ? [hex(cps), hex(bare)] : [hex(bare), hex(cps)];
  for (const n of names) {
    const p = join(svgDir, n + '.svg');
    if (existsSync(p)) return p;
  }
  return null;
}

async function pool(items, width, f) {
  let next = 0;
  await Promise.all(
    Array.from({ length: width }, async () => {
      while (next < items.length) await f(items[next++]);
    }),
  );
}

async function main() {
  const sets = readEmojiTest(await readFile(testFile, 'utf8'));
  const jobs = [];
  const map = {};
  let missing = 0;
  for (const [set, list] of Object.entries(sets)) {
    map[set] = {};
    let n = 0;
    for (const cps of list) {
      const svg = svgFor(cps);
      if (!svg) {
        missing++;
        continue;
      }
      n++;
      map[set][n] = String.fromCodePoint(...cps);
      jobs.push({ svg, png: join(cache, basename(svg, '.svg') + '.png'), dest: join(out, set, `${n}.png`) });
    }
  }
  await pool(jobs, Math.max(1, cpus().length), async (j) => {
    const done = await stat(j.png).then((s) => s.size > 0, () => false);
    if (done) return;
    await mkdir(dirname(j.png), { recursive: true });
    await run('rsvg-convert', ['-w', String(SIZE), '-h', String(SIZE), '-o', j.png, j.svg]);
  });
  for (const set of Object.keys(map)) await mkdir(join(out, set), { recursive: true });
  await pool(jobs, 8, (j) => copyFile(j.png, j.dest));
  await writeFile(join(out, 'emoji-map.json'), JSON.stringify(map));
  console.log(`emoji: ${jobs.length} pictures in ${Object.keys(map).length} sets (${missing} without a picture)`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
