// Names of the base types and of declaration attributes.
#pragma once

// The base type's name ("*bad*", "integer", ... "binary"); the type must be 0..BT_LAST.
const char* decl_bt_name(int bt);
// Index of the exactly matching base-type name, 0 when none.
int decl_bt_lookup(const char* name);
int decl_is_bt_name(const char* name);

// "<storage> <visibility> <kind> <passing>" for declaration flags, in one static buffer (each part
// may be empty: flags 0x52 read "loc  const val").
const char* decl_string(int flags);
// The long forms of the kind ("constant", "variable") and the passing ("value", "reference");
// empty when the bits name neither.
const char* decl_kind_name(int flags);
const char* decl_passing_name(int flags);
