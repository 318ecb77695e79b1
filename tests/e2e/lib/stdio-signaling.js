// Signaling over the process's standard streams: one JSON object per line, written to
// standard output and read from standard input. Used when a test program drives the viewer
// directly.
import { createInterface } from 'node:readline';

export class StdioSignaling {
  constructor() {
    this.handlers = [];
    this.rl = createInterface({ input: process.stdin });
    this.rl.on('line', (line) => {
      if (!line.trim()) return;
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        this.send({ type: 'error', message: `not JSON: ${line.slice(0, 80)}` });
        return;
      }
      for (const h of this.handlers) h(msg);
    });
    this.rl.on('close', () => {
      for (const h of this.handlers) h({ type: 'quit' });
    });
  }

  onMessage(handler) {
    this.handlers.push(handler);
  }

  send(msg) {
    process.stdout.write(`${JSON.stringify(msg)}\n`);
  }

  close() {
    this.rl.close();
  }
}
