#pragma once
// The library's version. This line is the one place it is written: CMake and
// the Python package read it from here.
#define DRAVIK_VERSION "0.1.0"
