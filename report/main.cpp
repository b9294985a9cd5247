// tqxload-report: the yield of firmware loads, from the central database or a load log, as
// text, JSON or a page with charts.
#include "report_run.h"

int main(int argc, char* argv[]) {
    return tqx::report::runReport(argc, argv);
}
