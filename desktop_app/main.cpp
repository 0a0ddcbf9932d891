/*
 * Hands the process arguments to desktop_main and returns its exit code.
 */
#include "desktop_app/desktop_entry.hpp"

int main(int argc, char** argv) { return tarvolin::desktop::desktop_main(argc, argv); }
