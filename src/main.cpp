// One connection, two processes: the monitor (monitor/) returns only in the network child
// it forks, which then runs the child's side (network/). Neither side links the other.
#include "monitor/startup/startup.h"
#include "network/child/child.h"

int main(int argc, char **argv) { korvind::network_child_main(korvind::monitor_main(argc, argv)); }
