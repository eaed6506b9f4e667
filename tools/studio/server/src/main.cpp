/*
 * Hands the command line to zo_studio::main and exits with the status it returns.
 */
#include "zo_studio/startup.hpp"

int main(int argc, char** argv) { return zo_studio::main(argc, argv); }
