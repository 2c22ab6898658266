// Attribute methods compiled on demand.
//
// Some attributes of repository objects hold Tavrin source: methods the object model runs. Such a
// method is compiled with the external Tavrin compiler ("<VRK_HOME>/bin/vrk_tav") into an object
// image, kept as the memory file "<memory prefix>:attr:<id>", and added to the executor's module set
// as the module "attr:<id>", loaded from that memory file on first use. The compiled value the
// object model stores is the memory file's buffer: a big-endian 32-bit byte count, then the image.
//
// The compiler's command line is built as a Windows command line (its text is kept for traces), then
// split back into words and started directly, never through a shell.
#pragma once

#include <cstdint>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"
#include "tav/interp.h"

// Compiles the source: the index of the module "attr:<id>" in the executor's module set, or -1
// ("Tavrin compile failed!!" on the standard error stream when the compiler fails; 4301 when a
// temporary file cannot be written or read back). The temporary files are gone afterwards.
int32_t amac_compile_attr(MTXID mtx, const char* source, int id, const char* name);
// Adds the module from a compiled value (as amac_open_memfile gives it): its index, or -1.
int32_t amac_load_attr(MTXID mtx, const unsigned char* compiled, int id, const char* name);
// The index of the loaded module "attr:<id>" when it was loaded at or after the modification time;
// -1 when it is not loaded, or was older and has just been unloaded (with a warning).
int32_t amac_reload_attr(int id, const char* name, int32_t modified);
// Unloads the module "attr:<id>" when it is loaded (its source has changed or its attribute is gone),
// without a warning. 1 when one was unloaded.
int amac_unload_attr(int id);
// Calls a function of the module with argument conversion: interp_call's result.
int amac_call_attr(MTXID mtx, int32_t module, const char* function, tavargs* args, dval* result);
// The compiled value of the module: its memory file's buffer (owned by the memory file).
unsigned char* amac_open_memfile(int32_t module);
// Adds the module found in the memory file to the executor's module set, to be loaded on first use.
// 1 when added or already present, 0 on failure.
int amac_add_module(MTXID mtx, const char* memfile, const char* module);
// Nothing to do for a value of a generic attribute type; 1.
int amac_noop(dval* cell, const dval* type);

namespace testhooks {
void amac_reset();
// The command line of the latest compiler run.
const char* amac_last_command();
}  // namespace testhooks
