'use strict';
// Whether a Node version can run the packages of the page's lock file: the
// `engines.node` of every package npm would install on this machine. Plain
// old syntax on purpose: it runs under the old Node it is asked about.
//
//   node tools/node_need.cjs <package-lock.json> [version]
//
// exits 0 when the version (by default this node's) fits, 1 with the reason
// when it does not, 2 when the lock file cannot be read.
var fs = require('fs');

function parseVersion(text) {
  var m = /^[v=]?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:[-+][0-9A-Za-z.+-]*)?$/.exec(text);
  if (!m) return null;
  return [m[1], m[2], m[3]].map(function (p) {
    return p === undefined || /[xX*]/.test(p) ? null : Number(p);
  });
}

function full(v) {
  return v.map(function (p) { return p === null ? 0 : p; });
}

// The version just above everything a partial version names: 1 -> 2.0.0, 1.2 -> 1.3.0.
function above(v) {
  if (v[1] === null) return [v[0] + 1, 0, 0];
  if (v[2] === null) return [v[0], v[1] + 1, 0];
  return [v[0], v[1], v[2] + 1];
}

function compare(a, b) {
  for (var i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// One comparator ("^20.19.0", ">= 12", "~1.2", "1.x") as [op, version] bounds, op ">=" or "<".
function bounds(op, v) {
  if (v[0] === null) return [];
  if (op === '^') {
    var hi = v[0] > 0 || v[1] === null ? [v[0] + 1, 0, 0] : v[1] > 0 || v[2] === null ? [0, v[1] + 1, 0] : above(v);
    return [['>=', full(v)], ['<', hi]];
  }
  if (op === '~' || op === '~>') return [['>=', full(v)], ['<', v[1] === null ? [v[0] + 1, 0, 0] : [v[0], v[1] + 1, 0]]];
  if (op === '>=') return [['>=', full(v)]];
  if (op === '>') return [['>=', above(v)]];
  if (op === '<') return [['<', full(v)]];
  if (op === '<=') return [['<', above(v)]];
  return [['>=', full(v)], ['<', above(v)]];
}

// A range ("^20.19.0 || >=22.12.0") as its alternatives, each a list of bounds.
function parseRange(range) {
  return range.split('||').map(function (alternative) {
    var text = alternative.trim();
    var hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
    var parts = hyphen ? ['>=' + hyphen[1], '<=' + hyphen[2]]
      : text.replace(/(<=|>=|<|>|=|\^|~>?)\s+/g, '$1').split(/\s+/).filter(Boolean);
    var all = [];
    parts.forEach(function (part) {
      var m = /^(<=|>=|<|>|=|\^|~>?)?(.*)$/.exec(part);
      var v = parseVersion(m[2]);
      if (!v) throw new Error('cannot read the node range "' + range + '"');
      all = all.concat(bounds(m[1] || '', v));
    });
    return all;
  });
}

function satisfies(version, range) {
  var v = full(parseVersion(version));
  return parseRange(range).some(function (all) {
    return all.every(function (b) { return b[0] === '>=' ? compare(v, b[1]) >= 0 : compare(v, b[1]) < 0; });
  });
}

// npm leaves out a package meant for another system, so its need does not count.
function installedHere(entry, platform, arch) {
  function fits(list, value) {
    if (!list || !list.length) return true;
    if (list.indexOf('!' + value) >= 0) return false;
    var wanted = list.filter(function (x) { return x.charAt(0) !== '!'; });
    return wanted.length === 0 || wanted.indexOf(value) >= 0;
  }
  return fits(entry.os, platform) && fits(entry.cpu, arch);
}

// The needs the version does not meet, as "range (package, package ...)", one per range.
function unmet(lockFile, version) {
  var lock = JSON.parse(fs.readFileSync(lockFile, 'utf8'));
  var byRange = {};
  // The packages asked for by name before the optional parts they bring.
  var keys = Object.keys(lock.packages || {}).sort(function (a, b) {
    return (lock.packages[a].optional ? 1 : 0) - (lock.packages[b].optional ? 1 : 0);
  });
  keys.forEach(function (key) {
    var entry = lock.packages[key];
    var range = entry.engines && entry.engines.node;
    if (!range || !installedHere(entry, process.platform, process.arch)) return;
    if (satisfies(version, range)) return;
    var name = key === '' ? lock.name : key.slice(key.lastIndexOf('node_modules/') + 'node_modules/'.length);
    (byRange[range] = byRange[range] || []).push(name);
  });
  return Object.keys(byRange).map(function (range) {
    var names = byRange[range];
    return range + ' (' + names.slice(0, 3).join(', ') + (names.length > 3 ? ' and ' + (names.length - 3) + ' more' : '') + ')';
  });
}

// The reason a version cannot run the page's packages, or '' when it can.
function unfitReason(lockFile, version) {
  var needs = unmet(lockFile, version);
  return needs.length ? 'Node ' + version + ' cannot run the page\'s packages, which need Node ' + needs.join('; ') : '';
}

module.exports = { satisfies: satisfies, unmet: unmet, unfitReason: unfitReason };

if (require.main === module) {
  var version = process.argv[3] || process.version;
  var reason;
  try {
    reason = unfitReason(process.argv[2], version);
  } catch (e) {
    console.error('node_need: ' + e.message);
    process.exit(2);
  }
  if (reason) {
    console.log(reason);
    process.exit(1);
  }
}
