// A private X server for the JavaScript tests that need a real display.
'use strict';

const { spawn } = require('node:child_process');
const readline = require('node:readline');

const XVFB = '/usr/bin/Xvfb';

// One screen of `width` x `height`; resolves to { name, stop } once it accepts clients.
async function startXvfb(width, height) {
  // -displayfd: the server writes the display number it took once it listens.
  const child = spawn(XVFB, ['-displayfd', '1', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const stop = () => child.kill();
  try {
    const number = await new Promise((resolve, reject) => {
      readline.createInterface({ input: child.stdout }).once('line', resolve);
      child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
      setTimeout(() => reject(new Error('Xvfb took no display in time')), 30000).unref();
    });
    return { name: `:${number.trim()}`, stop };
  } catch (e) {
    stop();
    throw e;
  }
}

module.exports = { XVFB, startXvfb };
