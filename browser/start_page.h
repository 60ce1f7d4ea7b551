#ifndef BROWSER_START_PAGE_H_
#define BROWSER_START_PAGE_H_

#include <string>

// First run: with no start page in the data folder, copies the installed
// sample user interface there (a failure is shown in a message box). Returns
// the address for the first window: empty for the start address, or a short
// local page saying where the start page is expected when there still is
// none. Runs on the GUI thread before the loop.
std::string PrepareStartPage();

#endif  // BROWSER_START_PAGE_H_
