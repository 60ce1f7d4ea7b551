#ifndef BROWSER_RUN_APPLICATION_H_
#define BROWSER_RUN_APPLICATION_H_

// The whole life of the browser process; returns the process exit code.
int RunApplication(int argc, char* argv[]);

#endif  // BROWSER_RUN_APPLICATION_H_
