/*
 * Entry point; run never returns and ends the process with the application's code.
 */
#include "lib/host.hpp"

int main() { zelk::host::run(); }
