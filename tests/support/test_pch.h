// Headers parsed once for every test source: GoogleTest and the standard headers most tests use.
// Only system headers belong here, so that a change to the project's headers rebuilds no more than
// it did before.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
