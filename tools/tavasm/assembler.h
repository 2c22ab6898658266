// The test assembler: a listing of one Tavrin module to an object image, built with the engine's own
// record makers and segments (the syntax is described in tools/README.md).
#pragma once

#include <cstdio>
#include <string>

#include "runtime/mtx.h"
#include "tav/obj/oimg.h"

// Assembles the listing. `default_module` names the module when the listing has no ".module" (null:
// the listing must have one). Null after writing one "source:line: message" line per error to
// *errors.
oimg* tavasm_assemble(MTXID mtx, const std::string& text, const std::string& source, const char* default_module,
                      std::string* errors);

// Prints the dumps of every segment of an image whose segments are loaded.
void tavasm_dump_image(oimg* img, FILE* out);
