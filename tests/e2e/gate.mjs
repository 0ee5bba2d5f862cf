// Holding a scan still, for checks that need it running: the program is started with
// gated-ffmpeg as its ffmpeg (PWK_FFMPEG), and while the gate is closed every fake-320
// measurement waits before it starts. A held scan keeps the busy lock and a progress bar
// that moves only when the test lets one measurement go. Waits poll with a generous bound
// and end on what they wait for, never on the clock.
import { writeFileSync, rmSync, readdirSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const sleep = ms => new Promise(r => setTimeout(r, ms));

// Resolves with the first truthy answer of `check`; fails after `ms` naming `what`.
export async function until(check, what, ms = 90000) {
  const t0 = Date.now();
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() - t0 > ms) throw new Error(`still waiting after ${ms / 1000} s for ${what}`);
    await sleep(20);
  }
}

export class FfmpegGate {
  constructor(path) {
    this.path = path;
    this.seen = new Set();      // every measurement that waited
    this.released = new Set();  // the ones let go one by one
  }
  // The environment that makes the program use the gated ffmpeg.
  env() { return { PWK_FFMPEG: join(here, 'gated-ffmpeg'), OV_FFMPEG_GATE: this.path }; }
  close() { writeFileSync(this.path, ''); }
  // Lets every measurement go, now and later.
  open() { rmSync(this.path, { force: true }); }
  // Measurements waiting now and not let go yet (process ids of gated-ffmpeg).
  waiting() {
    const prefix = basename(this.path) + '.held.';
    const ids = readdirSync(dirname(this.path)).filter(n => n.startsWith(prefix)).map(n => n.slice(prefix.length));
    for (const id of ids) this.seen.add(id);
    return ids.filter(id => !this.released.has(id));
  }
  // Resolves once a measurement waits: the scan is inside its fake-320 check.
  held() { return until(() => { const w = this.waiting(); return w.length ? w : null; }, 'a fake-320 measurement to wait at the gate'); }
  release(id) {
    this.released.add(id);
    writeFileSync(`${this.path}.go.${id}`, '');
  }
  // True when a measurement that had not waited before waits now: the one let go before it
  // has ended and its worker took the next.
  newcomer() { const before = new Set(this.seen); return this.waiting().some(id => !before.has(id)); }
}
