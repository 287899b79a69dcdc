// Ties a test script run by node to the process that started it, on load: a test
// binary killed outright runs no destructor, so the script would go on running.
// Node can't ask the system for a signal on its parent's end, so the parent is
// looked at four times a second; once it isn't the one that started the script,
// the script ends. The timer keeps nothing alive by itself.
'use strict';

const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(1);
}, 250).unref();
