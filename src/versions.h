#pragma once

#include <cstdio>

// --version: "panelshow VERSION", then one line for each library it runs with, from the
// library's own version call where it has one, or else the version it was built against.
void print_versions(std::FILE* out);
