/*
 * Passes the command line to daemon_main and does nothing else.
 */
#include "startup/startup.h"

int main(int argc, char **argv) { korvind::daemon_main(argc, argv); }
