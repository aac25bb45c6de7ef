// launch64: starts the program named by its first argument, without
// arguments, waits until it has ended and exits 0 whatever happened. A tool of
// the installation package.
#pragma once

int Launch64Main(int argc, char** argv);
