// VantelmoorDNSProxy: see program/run_proxy.h, or run with --help.
#include "run_proxy.h"

int main(int argc, char** argv) { return vantelmoor::dnsproxy::hostMain(argc, argv); }
