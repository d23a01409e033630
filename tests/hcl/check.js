#!/usr/bin/env node
// Parses each file named on the command line with the HCL parser Terraform uses. Prints one line
// per file that does not parse and exits 1 when any failed; exits 0 when every file parses.
'use strict';
const fs = require('fs');
const path = require('path');
const { parse } = require('@cdktf/hcl2json');

async function main(files) {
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
