// A small Serato library for the browser tests, written and read byte by byte: every file is
// a sequence of records (4-byte tag, 4-byte big-endian length, value); text is UTF-16
// big-endian; a stored path is the absolute path without its leading "/" when the music is
// not on a /Volumes drive.
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export function utf16be(s) {
  const le = Buffer.from(s, 'utf16le');
  const out = Buffer.alloc(le.length);
  for (let k = 0; k < le.length; k += 2) { out[k] = le[k + 1]; out[k + 1] = le[k]; }
  return out;
}
function fromUtf16be(b) {
  const le = Buffer.alloc(b.length - (b.length % 2));
  for (let k = 0; k + 1 < b.length; k += 2) { le[k] = b[k + 1]; le[k + 1] = b[k]; }
  return le.toString('utf16le');
}
export function tlv(tag, value) {
  const t = typeof tag === 'string' ? Buffer.from(tag, 'latin1') : tag;
  const len = Buffer.alloc(4);
  len.writeUInt32BE(value.length);
  return Buffer.concat([t, len, value]);
}
const text = (tag, s) => tlv(tag, utf16be(s));
const FIELD2 = Buffer.from([0, 0, 0, 2]);
export const stored = abs => abs.replace(/^\/+/, '');

// Writes database V2, one crate and one history session naming `paths` (absolute), in
// <home>/_Serato_.
export function writeSeratoLibrary(serato, paths) {
  mkdirSync(join(serato, 'Subcrates'), { recursive: true });
  mkdirSync(join(serato, 'History', 'Sessions'), { recursive: true });
  const db = [text('vrsn', '2.0/Serato Scratch LIVE Database')];
  for (const p of paths) db.push(tlv('otrk', Buffer.concat([text('ttyp', 'mp3'), text('pfil', stored(p)), text('tsng', 'song')])));
  const crate = [text('vrsn', '1.0/Serato ScratchLive Crate'), tlv('osrt', text('tvcn', 'song'))];
  for (const p of paths) crate.push(tlv('otrk', text('ptrk', stored(p))));
  const session = [text('vrsn', '1.0/Serato Scratch LIVE Review')];
  for (const p of paths) session.push(tlv('oent', tlv('adat', tlv(FIELD2, utf16be(stored(p) + '\0')))));
  const files = {
    db: join(serato, 'database V2'),
    crate: join(serato, 'Subcrates', 'Warmup.crate'),
    session: join(serato, 'History', 'Sessions', '1.session'),
  };
  writeFileSync(files.db, Buffer.concat(db));
  writeFileSync(files.crate, Buffer.concat(crate));
  writeFileSync(files.session, Buffer.concat(session));
  return files;
}

const CONTAINERS = new Set(['otrk', 'oent', 'adat', 'osrt', 'ovct']);
const PATH_TAGS = new Set(['pfil', 'ptrk', '\0\0\0\x02']);

// Every stored path in a Serato file, in file order (NUL terminators dropped).
export function storedPaths(file) {
  const out = [];
  const walk = (b, from, to) => {
    let at = from;
    while (at + 8 <= to) {
      const tag = b.toString('latin1', at, at + 4);
      const len = b.readUInt32BE(at + 4);
      const end = at + 8 + len;
      if (end > to) throw new Error(`damaged record ${JSON.stringify(tag)} in ${file}`);
      if (CONTAINERS.has(tag)) walk(b, at + 8, end);
      else if (PATH_TAGS.has(tag)) out.push(fromUtf16be(b.subarray(at + 8, end)).replace(/\0+$/, ''));
      at = end;
    }
    if (at !== to) throw new Error(`stray bytes in ${file}`);
  };
  const b = readFileSync(file);
  walk(b, 0, b.length);
  return out;
}
