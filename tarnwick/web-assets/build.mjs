// Lays out the forum's generated public files in dist/: htmx from npm, and
// the dark theme's templates, which are the light theme's.
import { cpSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, 'dist');
rmSync(dist, { recursive: true, force: true });
mkdirSync(join(dist, 'assets/js'), { recursive: true });
cpSync(join(here, 'node_modules/htmx.org/dist/htmx.min.js'), join(dist, 'assets/js/htmx.min.js'));
cpSync(join(here, '../../assets/tarnwick/themes/light/html'), join(dist, 'themes/dark/html'), { recursive: true });
