/*
 * Passes argc and argv to ostrel::main::Main and exits with its result.
 */
#include "cmd/ostrelctl/entry.h"

int main(int argc, char** argv) { return ostrel::main::Main(argc, argv); }
