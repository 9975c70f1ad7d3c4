'use strict';
// Prints the include directories of libpipewire-0.3 and libdbus-1 for the
// build, or nothing where their development files are missing (the add-ons
// are then built without the GNOME and KDE capture paths).
const { execFileSync } = require('child_process');

function includeDirs(pkgs) {
  try {
    const out = execFileSync('pkg-config', ['--cflags-only-I', ...pkgs], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    return out
      .split(/\s+/)
      .filter((f) => f.startsWith('-I'))
      .map((f) => f.slice(2));
  } catch {
    return [];
  }
}

if (require.main === module) {
  process.stdout.write(includeDirs(['libpipewire-0.3', 'dbus-1']).join(' ') + '\n');
}
module.exports = { includeDirs };
