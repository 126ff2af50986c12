// VantelmoorDNSProxy: see host_cli.h, or run with --help.
#include "host_cli.h"

int main(int argc, char** argv) { return vantelmoor::dnsproxy::hostMain(argc, argv); }
