/*
 * Turns base-type numbers and declaration flag words into printable names, and type names back
 * into numbers. One table serves both directions, so its order has to follow the numbering of the
 * base types. A flag word is read as four separate bit fields (storage, visibility, kind,
 * passing), each decoded by a switch of its own, and a field value the switch does not list reads
 * as an empty word.
 */
#include "runtime/value/decl.h"

#include <cstdio>
#include <cstring>

#include "platform/vrk_assert.h"
#include "runtime/value/dval.h"

namespace {

const char kSrc[] = "src/tav.tree/decl";

const char* const kBtNames[BT_LAST + 1] = {
    "*bad*",    "integer", "boolean",     "enum", "bindsite",  "collector", "connector",
    "compver",  "processor", "product",   "time", "float",     "string",    "array",
    "table",    "generic", "*composite*", "void", "*pointer*", "binary",
};

const char* storage_name(int flags) {
    switch (flags & 0x1c0) {
        case 0: return "ext";
        case 64: return "loc";
        case 128: return "frml";
        case 192: return "glob";
        case 256: return "memb";
        default: return "";
    }
}

const char* visibility_name(int flags) {
    switch (flags & 0x0c) {
        case 8: return "private";
        case 4: return "public";
        default: return "";
    }
}

const char* kind_short(int flags) {
    switch (flags & 0x30) {
        case 16: return "const";
        case 32: return "var";
        default: return "";
    }
}

const char* passing_short(int flags) {
    switch (flags & 0x03) {
        case 2: return "val";
        case 1: return "ref";
        default: return "";
    }
}

char g_decl_buf[64];

}  // namespace

const char* decl_bt_name(int bt) {
    VRK_ASSERT_TEXT_AT(kSrc, bt >= 0 && bt <= BT_LAST, "(int)base_type <= BT_LAST");
    return kBtNames[bt];
}

// Position 0 holds "*bad*", so looking that name up gives 0 as well; a caller cannot tell it from
// an unknown or null name.
int decl_bt_lookup(const char* name) {
    if (name == nullptr) return 0;
    for (int i = 0; i <= BT_LAST; ++i) {
        if (std::strcmp(kBtNames[i], name) == 0) return i;
    }
    return 0;
}

int decl_is_bt_name(const char* name) { return decl_bt_lookup(name) != 0; }

// Flags 0x12a split into 0x100, 0x08, 0x20 and 0x02 and read "memb private var val". The next call
// overwrites the text, so copy it to keep it.
const char* decl_string(int flags) {
    // Parts are fixed words, so the buffer always suffices.
    std::snprintf(g_decl_buf, sizeof g_decl_buf, "%s %s %s %s", storage_name(flags), visibility_name(flags),
                  kind_short(flags), passing_short(flags));
    return g_decl_buf;
}

const char* decl_kind_name(int flags) {
    switch (flags & 0x30) {
        case 16: return "constant";
        case 32: return "variable";
        default: return "";
    }
}

const char* decl_passing_name(int flags) {
    switch (flags & 0x03) {
        case 2: return "value";
        case 1: return "reference";
        default: return "";
    }
}
