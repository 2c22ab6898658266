// Test helper: builds object images record by record through the object-format makers, and reads
// memory files and byte strings back for comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/mfil.h"
#include "runtime/oseg.h"
#include "tav/obj/oimg.h"
#include "tav/obj/orec.h"

struct objfmt_module {
    MTXID mtx;
    oseg* segs[OIMG_NSEGS] = {};

    objfmt_module();
    // Appends a NUL-terminated text to the names segment; its reference.
    oseg_ref name(const char* text);
    // Appends one in-memory record to a segment; its reference.
    oseg_ref add(int segid, const void* rec);
    oseg_ref add_dval(uint32_t tag, int32_t owner, uint32_t payload);
    // The shared empty list: one -1 entry (made on first use).
    oseg_ref empty_list();
    // An image holding the eleven segments.
    oimg* image(const char* modname);

private:
    oseg_ref empty_ = -1;
};

// Whole contents of a memory file.
std::vector<unsigned char> objfmt_memfile_bytes(const std::string& name);
void objfmt_put_memfile(const std::string& name, const std::vector<unsigned char>& bytes);
// Big-endian word appended to a byte vector.
void objfmt_put_be32(std::vector<unsigned char>& out, uint32_t v);
// Wrapped image ("!<oimg>\n", version, name) around the image bytes.
std::vector<unsigned char> objfmt_wrap(const std::string& name, const std::vector<unsigned char>& image,
                                       const char* version = "std3.0  ");
// A stored image of `name` with the eleven segments empty, written through the engine's writer.
std::vector<unsigned char> objfmt_empty_image(const char* name);
// Message id and argument texts of the top error-stack entry.
int objfmt_top_id();
std::vector<std::string> objfmt_top_args();
