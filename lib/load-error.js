'use strict';
// Why a native add-on did not load, in words a user can act on: a shared
// library the prebuilt binary needs and the system lacks becomes the package
// that provides it; a C library that is too old becomes the glibc floor.
// Used by the install script and by the package entry, so both say the same.

const { spawnSync } = require('node:child_process');

// The shared objects the Linux prebuilt binaries load (their NEEDED entries
// and what those pull in), with the packages that provide them.
const RUNTIME_LIBRARIES = {
  'libX11.so.6': { debian: 'libx11-6', fedora: 'libX11' },
  'libX11-xcb.so.1': { debian: 'libx11-xcb1', fedora: 'libX11-xcb' },
  'libxcb.so.1': { debian: 'libxcb1', fedora: 'libxcb' },
  'libxcb-shm.so.0': { debian: 'libxcb-shm0', fedora: 'libxcb' },
  'libXext.so.6': { debian: 'libxext6', fedora: 'libXext' },
  'libXfixes.so.3': { debian: 'libxfixes3', fedora: 'libXfixes' },
  'libXtst.so.6': { debian: 'libxtst6', fedora: 'libXtst' },
  'libXrandr.so.2': { debian: 'libxrandr2', fedora: 'libXrandr' },
  'libXrender.so.1': { debian: 'libxrender1', fedora: 'libXrender' },
  'libXdamage.so.1': { debian: 'libxdamage1', fedora: 'libXdamage' },
  'libXcomposite.so.1': { debian: 'libxcomposite1', fedora: 'libXcomposite' },
  'libXau.so.6': { debian: 'libxau6', fedora: 'libXau' },
  'libXdmcp.so.6': { debian: 'libxdmcp6', fedora: 'libXdmcp' },
  'libpng16.so.16': { debian: 'libpng16-16 (libpng16-16t64 on Debian 13 and Ubuntu 24.04)', fedora: 'libpng' },
  'libturbojpeg.so.0': { debian: 'libturbojpeg0', fedora: 'turbojpeg' },
  'libjpeg.so.62': { debian: 'libjpeg62-turbo (Ubuntu: libjpeg62)', fedora: 'libjpeg-turbo' },
  'libgif.so.7': { debian: 'libgif7', fedora: 'giflib' },
  'libz.so.1': { debian: 'zlib1g', fedora: 'zlib' },
  'libstdc++.so.6': { debian: 'libstdc++6', fedora: 'libstdc++' },
  'libgcc_s.so.1': { debian: 'libgcc-s1', fedora: 'libgcc' },
};

const GLIBC_FLOOR = '2.34';
const GLIBC_SYSTEMS = 'Debian 12, Ubuntu 22.04, Fedora 35 or later';

// "libXdamage.so.9" finds the entry of "libXdamage.so.1": the same library
// under another version is provided by the same package.
function lookUp(soname) {
  if (RUNTIME_LIBRARIES[soname]) return RUNTIME_LIBRARIES[soname];
  const base = soname.replace(/\.so(\.\d+)*$/, '.so');
  const key = Object.keys(RUNTIME_LIBRARIES).find((k) => k.replace(/\.so(\.\d+)*$/, '.so') === base);
  return key ? RUNTIME_LIBRARIES[key] : null;
}

// Every shared object that `file` needs and the system cannot find, through
// ldd when it is there; the one named in `message` otherwise.
function missingLibraries(file, message) {
  const missing = new Set();
  const first = /([^\s:]+\.so[.\d]*): cannot open shared object file/.exec(message || '');
  if (first) missing.add(first[1]);
  if (file && process.platform === 'linux') {
    const r = spawnSync('ldd', [file], { encoding: 'utf8' });
    for (const m of (r.stdout || '').matchAll(/^\s*(\S+) => not found/gm)) missing.add(m[1]);
  }
  return [...missing];
}

// What to do about a load failure of the binary at `file`, or null when the
// error is not one of the known kinds. One line.
function advice(file, message) {
  if (/GLIBC_\d+\.\d+' not found/.test(message || '')) {
    return `the prebuilt binaries need glibc ${GLIBC_FLOOR} or later (${GLIBC_SYSTEMS}); on an older ` +
      'system build from source: npm rebuild native-desktop-capture --build-from-source';
  }
  const missing = missingLibraries(file, message);
  if (missing.length === 0) return null;
  const known = missing.map((so) => [so, lookUp(so)]);
  const debian = known.filter(([, p]) => p).map(([, p]) => p.debian.split(' ')[0]);
  const fedora = known.filter(([, p]) => p).map(([, p]) => p.fedora);
  const names = known.map(([so, p]) => (p ? `${so} (Debian/Ubuntu: ${p.debian}; Fedora: ${p.fedora})` : so));
  let text = `missing runtime librar${missing.length > 1 ? 'ies' : 'y'} ${names.join(', ')}`;
  if (debian.length) {
    text += `: install ${debian.length > 1 ? 'them' : 'it'} with \`sudo apt-get install ${debian.join(' ')}\`` +
      ` or \`sudo dnf install ${fedora.join(' ')}\``;
  }
  return text;
}

module.exports = { RUNTIME_LIBRARIES, GLIBC_FLOOR, advice, missingLibraries, lookUp };
