/*
 * Passes the command line to run_host and exits with its result.
 */
#include "host.h"

int main(int argc, char** argv) { return kavo::host::run_host(argc, argv); }
