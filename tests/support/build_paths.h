// Where this build put its programs and where its sources are. Both are compiled into one generated
// unit of the build folder, so that no other unit depends on where the tree was checked out (and a
// second clone compiles them from the compiler cache).
#pragma once

const char* vrk_build_bin_dir();     // the folder of the programs, "<build>/bin"
const char* vrk_build_source_dir();  // the top of the source tree

#define VRK_BIN_DIR (vrk_build_bin_dir())
#define VRK_SOURCE_DIR (vrk_build_source_dir())
