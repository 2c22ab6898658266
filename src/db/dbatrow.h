// Attribute rows: creating an attribute with its value, replacing the value, renaming, the
// modification time, the binary value (the compiled form of a method), reading the value text, the
// owner and the time, deleting, and listing the attribute names of an object version.
//
// The value is always stored as text in textval (the text and its terminating zero); a typed copy
// goes into strval (the first 64 characters), intval or floatval by the value's kind. Every write
// needs a transaction (asserted), keeps the attribute cache in step, and keeps the owner's
// acceleration keys: a string value hands its first 255 characters, other kinds the empty text,
// and a deletion none. A failed statement is reported once and the operation returns 0
// (ENTID_NULL for creation, the empty result for readers).
#pragma once

#include <cstdint>

#include "db/dbat.h"
#include "runtime/mtx.h"

enum dbat_kind { DBAT_KIND_FLOAT = 0, DBAT_KIND_GENERIC = 1, DBAT_KIND_INTEGER = 2, DBAT_KIND_STRING = 3 };

inline constexpr int DBAT_STRVAL_MAX = 64;   // characters of a string kept in strval
inline constexpr int DBAT_ACCKEY_MAX = 255;  // characters of a string kept as its acceleration key

// A new attribute of an owner, modified now (the client layer's clock). The value text is stored
// whole; `string`, `integer` or `floating` is the typed copy of its kind. When the owner is cached
// as a permanent object version, the attribute's record is permanent too. ENTID_NULL on a failure
// (a second attribute of the same name on the owner fails as a duplicate key: 14506).
ENTID dbat_create(int32_t owner, const char* name, int32_t type, int kind, const char* text, const char* string,
                  int32_t integer, double floating);
// Replacing the value: textval, modify_time and the kind's own column only.
int dbat_put_val_gen(int32_t id, int32_t table, const char* text, int32_t modify_time);
int dbat_put_val_int(int32_t id, int32_t table, const char* text, int32_t modify_time, int32_t integer);
int dbat_put_val_float(int32_t id, int32_t table, const char* text, int32_t modify_time, double floating);
int dbat_put_val_str(int32_t id, int32_t table, const char* text, int32_t modify_time, const char* string);
int dbat_set_name(int32_t id, int32_t table, const char* name);
int dbat_set_modtime(int32_t id, int32_t table, int32_t modify_time);
// The binary value: `bytes` begins with a big-endian 32-bit length of the bytes that follow (null
// stores an empty value). Reading checks that length against the size stored (14700 when they
// differ) and returns the bytes, length word included, in a module buffer valid until the next
// read (null for none); *size, when given, is their count.
int dbat_set_binval(int32_t id, int32_t table, const char* bytes);
const char* dbat_binval(int32_t id, int32_t table, int32_t* size = nullptr);
int dbat_has_binval(int32_t id, int32_t table);
// The value text: from the long-value holder, the record (14701 for an attribute that does not
// exist) or the database; null when there is none.
const char* dbat_textval(int32_t id, int32_t table);
int32_t dbat_mod_time(int32_t id, int32_t table);
int32_t dbat_owner(int32_t id, int32_t table);
int dbat_delete(int32_t id, int32_t table);

// The names of the owner's attributes (of one attribute type, or all for type 0), in mtx, ended by
// null. With the perm-cache mode on the rows are cached on the way.
char** dbat_get_attrs(int32_t owner, int32_t type, MTXID mtx);
char** dbat_get_attrs_cache(int32_t owner, int32_t type, MTXID mtx);
char** dbat_get_attrs_nocache(int32_t owner, int32_t type, MTXID mtx);
// The listings' clean-up after a failure at a stage: 0 a fetch (reported, cursor closed, statement
// freed), 1 declare, open or close (reported, statement freed), 2 prepare or free (reported), 3 out
// of memory (cursor closed, statement freed, not reported).
void dbat_get_attrs_sqlerr(const char* name, int stage);

// 1 to 32 letters, digits and "!&=^~@#_.+-:"; else 0 with 14512, 14511 or 14507.
int dbat_valid_name(const char* name);

namespace testhooks {
// Forgets the prepared statements and frees the readers' buffers.
void dbatrow_reset();
}
