#!/usr/bin/env node
// Parses each file named on the command line with the HCL parser Terraform uses. Prints one line
// per file that does not parse and exits 1 when any failed; exits 0 when every file parses.
// With --blocks TYPE,TYPE... first: prints one line per file instead, the resource blocks of those
// types it holds as a JSON list of 'resource "<type>" "<label>"' (sorted, one per block), or null
// where it does not parse; exits 0.
'use strict';
const fs = require('fs');
const path = require('path');
const { parse } = require('@cdktf/hcl2json');

async function blocks(types, files) {
  for (const file of files) {
    let out = null;
    try {
      const body = await parse(path.basename(file), fs.readFileSync(file, 'utf8'));
      out = [];
      for (const type of types) {
        const labels = (body.resource || {})[type] || {};
        for (const [label, list] of Object.entries(labels))
          for (let i = 0; i < list.length; i++) out.push(`resource "${type}" "${label}"`);
      }
      out.sort();
    } catch (err) {
      out = null;
    }
    console.log(JSON.stringify(out));
  }
  return 0;
}

async function main(files) {
  if (files[0] === '--blocks') return blocks(files[1].split(','), files.slice(2));
  let failed = 0;
  for (const file of files) {
    try {
      await parse(path.basename(file), fs.readFileSync(file, 'utf8'));
    } catch (err) {
      failed += 1;
      const text = String(err && err.message ? err.message : err).split('\n').join(' ');
      console.log(`${file}: ${text}`);
    }
  }
  return failed ? 1 : 0;
}

if (process.argv.length < 3) {
  console.error('usage: check.js FILE...');
  process.exit(2);
}
main(process.argv.slice(2)).then((code) => process.exit(code), (err) => {
  console.error(String(err));
  process.exit(2);
});
