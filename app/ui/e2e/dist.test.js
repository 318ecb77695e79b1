// What the window shell embeds: exactly three files under fixed names.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { DIST } from './harness.js';

async function files(dir) {
  const out = [];
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...(await files(p)));
    else out.push(relative(DIST, p));
  }
  return out.sort();
}

test('the build is index.html, assets/index.js and assets/index.css, with no inline script', async () => {
  assert.deepEqual(await files(DIST), ['assets/index.css', 'assets/index.js', 'index.html']);
  const html = await readFile(join(DIST, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1);
  assert.match(scripts[0][1], /type="module"/);
  assert.match(scripts[0][1], /src="\/assets\/index\.js"/);
  assert.equal(scripts[0][2].trim(), '');
  assert.match(html, /<link rel="stylesheet" href="\/assets\/index\.css">/);
  assert.match(html, /<html lang="en">/);
  assert.match(html, /<title>Nivra Remote<\/title>/);
  assert.match(html, /<div id="app"><\/div>/);
  assert.doesNotMatch(html, /\son[a-z]+=/i, 'no inline event handlers');
  assert.doesNotMatch(html + (await readFile(join(DIST, 'assets/index.css'), 'utf8')), /https?:\/\//, 'nothing remote');
});
