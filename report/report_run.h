// What tqxload-report does with its command line, from reading it to the exit status; main()
// only hands it the arguments.
#pragma once

namespace tqx::report {

// Returns the exit status: 0 done, 1 the source could not be read or the page written, 64 a
// usage error. `argc` outlives the application it makes, as Qt requires.
int runReport(int& argc, char* argv[]);

} // namespace tqx::report
