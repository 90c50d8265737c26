// What the web applications' browser scripts share: chromium started the
// way this machine runs it (headless, no sandbox, no background traffic),
// and named checks that report each result and remember a failure.
// playwright-core comes from the calling application's own packages.

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchChromium(chromium) {
  return chromium.launch({
    executablePath: process.env.KV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

export function checks() {
  let failed = false;
  return {
    async check(name, f) {
      try {
        await f();
        console.log('ok   ' + name);
      } catch (e) {
        failed = true;
        console.log('FAIL ' + name + '\n' + (e && e.stack ? e.stack : e));
      }
    },
    failed: () => failed,
  };
}
