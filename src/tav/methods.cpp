/*
 * Runs the method calls of compiled code on strings, byte strings and generics, and keeps the
 * table that describes methods for each receiver type. An instruction names a family and a method
 * number; the handler set for that family calls method_begin, which checks the stack and the
 * receiver and fills a method_call, then switches on the number. Each case reads its arguments in
 * place on the value stack and ends in method_finish or method_finish_made, which pop them, push
 * the result and advance the pc. Failures push an error and return 0 with the pc unmoved.
 * exec_install_method_handlers must run first.
 */
#include "tav/methods.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/value/bnry.h"
#include "runtime/value/decl.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval_text.h"
#include "runtime/xstk.h"
#include "tav/exec.h"
#include "tav/obj/inst.h"
#include "tav/trace.h"

namespace {
// Errors of method calls are errors of the executor.
const char kSrc[] = "src/tav/exec";
}  // namespace

// ---- the method table -------------------------------------------------------------------------------
// One record per (receiver type, method number), in the compiler's order. Parameters: name, type
// rule, base type (BT_VOID with the rules that take the receiver's types).
#define P(n, bt) method_param{n, MTR_BASE, bt}
// An array parameter: the base type given here is that of the elements, so PA("b", G) is an array
// of generics.
#define PA(n, bt) method_param{n, MTR_ARRAY_OF, bt}
// For parameters whose type depends on the receiver, such as a table's key or an array's element.
// The rule alone decides, so the base type is left at BT_VOID.
#define PR(n, rule) method_param{n, rule, BT_VOID}
// The result macro is passed as one argument and becomes two initialisers, rule and base type,
// only when this body is expanded; that is why it stands last here although it precedes the
// parameters in the call. RES(I) ends the record with MTR_BASE, BT_INTEGER. Without parameters the
// braces are empty, which leaves every parameter name null and the count 0.
#define M(name, bt, num, fam, mod, result, ...) method_record{name, bt, num, fam, mod, {__VA_ARGS__}, result}
// No result: the base rule together with BT_VOID.
#define NONE MTR_BASE, BT_VOID
#define RES(bt) MTR_BASE, bt
#define RES_ARRAY(bt) MTR_ARRAY_OF, bt
#define RES_RULE(rule) rule, BT_VOID

namespace {
// The macros are undefined after the table, but these constants stay visible to the end of the
// file, so a later local of the same name hides them.
constexpr int S = BT_STRING, I = BT_INTEGER, B = BT_BOOLEAN, CV = BT_CV, BS = BT_BSITE, T = BT_TIME,
              G = BT_GENERIC, F = BT_FLOAT;
}  // namespace

// A number means something only together with its receiver type: 25 is "exists" for tables and
// "attr_exists" for object versions. Even that pair can repeat, since "init" and "to_ascii" share
// 33 and differ only in family; lookups by number then take the earlier record, so the order of
// records matters. Parameters are counted up to the first null name, by position and not by
// letter. The last record, with its null name, ends the scan in exec_method_number.
const method_record method_table[METHOD_TABLE_SIZE + 1] = {
    // strings
    M("length", S, 0, OPC_STRING, 0, RES(I)),
    M("substr", S, 1, OPC_STRING, 0, RES(S), P("a", I), P("b", I)),
    M("parse", S, 2, OPC_STRING, 0, RES_ARRAY(S), P("a", S), P("b", B)),
    M("rest", S, 3, OPC_STRING, 0, RES(S), P("a", I)),
    M("chop", S, 4, OPC_STRING, 1, RES(S), P("a", S)),
    M("replace", S, 5, OPC_STRING, 1, RES(S), P("a", S), P("b", S), P("c", B)),
    M("index", S, 6, OPC_STRING, 0, RES(I), P("a", S)),
    M("rindex", S, 7, OPC_STRING, 0, RES(I), P("a", S)),
    M("regindex", S, 8, OPC_STRING, 0, RES(I), P("a", S)),
    M("rregindex", S, 9, OPC_STRING, 0, RES(I), P("a", S)),
    M("extract", S, 10, OPC_STRING, 1, RES(S), P("a", S), P("b", B)),
    M("split", S, 11, OPC_STRING, 0, RES_ARRAY(S), P("a", S)),
    M("init", S, 33, OPC_INIT, 1, NONE),
    M("base_type", G, 140, OPC_GENERIC, 0, RES(S)),
    M("to_ascii", S, 33, OPC_2ASC, 0, RES(S)),
    M("to_tavrin", S, 34, OPC_STRING, 0, RES(G)),
    // arrays
    M("join", BT_ARRAY, 12, OPC_ARRAY, 0, RES(S), P("a", S)),
    M("push", BT_ARRAY, 13, OPC_ARRAY, 1, RES(I), PR("a", MTR_ELEM)),
    M("pop", BT_ARRAY, 14, OPC_ARRAY, 1, RES_RULE(MTR_ELEM)),
    M("size", BT_ARRAY, 15, OPC_ARRAY, 0, RES(I)),
    M("min", BT_ARRAY, 16, OPC_ARRAY, 0, RES(I)),
    M("max", BT_ARRAY, 17, OPC_ARRAY, 0, RES(I)),
    M("insert", BT_ARRAY, 18, OPC_ARRAY, 1, RES(I), P("a", I), PR("b", MTR_ELEM)),
    M("delete", BT_ARRAY, 19, OPC_ARRAY, 1, RES_RULE(MTR_ELEM), P("a", I)),
    M("shift", BT_ARRAY, 20, OPC_ARRAY, 1, RES_RULE(MTR_ELEM)),
    M("unshift", BT_ARRAY, 21, OPC_ARRAY, 1, RES(I), PR("a", MTR_ELEM)),
    M("clear", BT_ARRAY, 22, OPC_ARRAY, 1, NONE),
    M("sort", BT_ARRAY, 23, OPC_ARRAY, 1, NONE),
    M("init", BT_ARRAY, 33, OPC_INIT, 1, NONE),
    M("to_ascii", BT_ARRAY, 33, OPC_2ASC, 0, RES(S)),
    M("concatenate", BT_ARRAY, 148, OPC_ARRAY, 1, NONE, PR("a", MTR_SELF)),
    // tables
    M("index", BT_TABLE, 6, OPC_TABLE, 0, RES_RULE(MTR_KEY), P("a", I)),
    M("delete", BT_TABLE, 24, OPC_TABLE, 1, RES_RULE(MTR_VALUE), PR("a", MTR_KEY)),
    M("exists", BT_TABLE, 25, OPC_TABLE, 0, RES(B), PR("a", MTR_KEY)),
    M("clear", BT_TABLE, 26, OPC_TABLE, 1, NONE),
    M("set_default", BT_TABLE, 27, OPC_TABLE, 1, NONE, PR("a", MTR_VALUE)),
    M("keys", BT_TABLE, 28, OPC_TABLE, 0, RES_RULE(MTR_KEY_ARRAY)),
    M("values", BT_TABLE, 29, OPC_TABLE, 0, RES_RULE(MTR_VALUE_ARRAY)),
    M("size", BT_TABLE, 30, OPC_TABLE, 0, RES(I)),
    M("set_size", BT_TABLE, 147, OPC_TABLE, 1, NONE, P("a", I)),
    M("init", BT_TABLE, 33, OPC_INIT, 1, NONE),
    M("to_ascii", BT_TABLE, 33, OPC_2ASC, 0, RES(S)),
    // enums
    M("first", BT_ENUM, 31, OPC_PUSH, 0, RES_RULE(MTR_SELF)),
    M("last", BT_ENUM, 32, OPC_PUSH, 0, RES_RULE(MTR_SELF)),
    // init and to_ascii of the other types
    M("init", BT_ENUM, 33, OPC_INIT, 1, NONE),
    M("to_ascii", BT_ENUM, 33, OPC_2ASC, 0, RES(S)),
    M("init", I, 33, OPC_INIT, 1, NONE),
    M("to_ascii", I, 33, OPC_2ASC, 0, RES(S)),
    M("init", F, 33, OPC_INIT, 1, NONE),
    M("to_ascii", F, 33, OPC_2ASC, 0, RES(S)),
    M("init", B, 33, OPC_INIT, 1, NONE),
    M("to_ascii", B, 33, OPC_2ASC, 0, RES(S)),
    M("init", T, 33, OPC_INIT, 1, NONE),
    M("to_ascii", T, 33, OPC_2ASC, 0, RES(S)),
    M("init", G, 33, OPC_INIT, 1, NONE),
    M("to_ascii", G, 33, OPC_2ASC, 0, RES(S)),
    M("init", BS, 33, OPC_INIT, 1, NONE),
    M("to_ascii", BS, 33, OPC_2ASC, 0, RES(S)),
    M("init", BT_COLLECTOR, 33, OPC_INIT, 1, NONE),
    M("to_ascii", BT_COLLECTOR, 33, OPC_2ASC, 0, RES(S)),
    M("init", BT_CONNECTOR, 33, OPC_INIT, 1, NONE),
    M("to_ascii", BT_CONNECTOR, 33, OPC_2ASC, 0, RES(S)),
    M("init", CV, 33, OPC_INIT, 1, NONE),
    M("to_ascii", CV, 33, OPC_2ASC, 0, RES(S)),
    M("init", BT_PROCESSOR, 33, OPC_INIT, 1, NONE),
    M("to_ascii", BT_PROCESSOR, 33, OPC_2ASC, 0, RES(S)),
    M("init", BT_PRODUCT, 33, OPC_INIT, 1, NONE),
    M("to_ascii", BT_PRODUCT, 33, OPC_2ASC, 0, RES(S)),
    M("to_ascii", BT_COMP, 33, OPC_2ASC, 0, RES(S)),
    M("init", BT_BINARY, 33, OPC_INIT, 1, NONE),
    M("to_ascii", BT_BINARY, 33, OPC_2ASC, 0, RES(S)),
    // products
    M("identify", BT_PRODUCT, 35, OPC_PROD, 1, RES(B), P("a", S), P("b", S), P("c", S), P("d", S)),
    M("create", BT_PRODUCT, 51, OPC_PROD, 1, RES(B), P("a", S), P("b", S), P("c", S), P("d", S), P("e", CV)),
    M("build_status", BT_PRODUCT, 123, OPC_PROD, 0, RES(S)),
    M("build_time", BT_PRODUCT, 124, OPC_PROD, 0, RES(T)),
    M("access_time", BT_PRODUCT, 170, OPC_PROD, 0, RES(T)),
    M("constituents", BT_PRODUCT, 125, OPC_PROD, 0, RES_ARRAY(CV)),
    M("delete", BT_PRODUCT, 52, OPC_PROD, 0, RES(B)),
    M("dflt_delete", BT_PRODUCT, 89, OPC_PROD, 0, RES(B)),
    M("delete_ref", BT_PRODUCT, 126, OPC_PROD, 0, RES(B), P("a", CV)),
    M("dflt_delete_ref", BT_PRODUCT, 142, OPC_PROD, 0, RES(B), P("a", CV)),
    M("get_ref", BT_PRODUCT, 127, OPC_PROD, 0, RES(B), P("a", CV)),
    M("dflt_get_ref", BT_PRODUCT, 143, OPC_PROD, 0, RES(B), P("a", CV)),
    M("hash_value", BT_PRODUCT, 128, OPC_PROD, 0, RES(I)),
    M("type_cv", BT_PRODUCT, 38, OPC_PROD, 0, RES(CV)),
    M("is_valid", BT_PRODUCT, 129, OPC_PROD, 0, RES(B)),
    M("dflt_is_valid", BT_PRODUCT, 144, OPC_PROD, 0, RES(B)),
    M("set_build_status", BT_PRODUCT, 130, OPC_PROD, 0, RES(B), P("a", S)),
    M("set_build_time", BT_PRODUCT, 131, OPC_PROD, 0, RES(B), P("a", T)),
    M("set_access_time", BT_PRODUCT, 171, OPC_PROD, 0, RES(B), P("a", T)),
    M("update", BT_PRODUCT, 132, OPC_PROD, 0, RES(B)),
    M("dflt_update", BT_PRODUCT, 145, OPC_PROD, 0, RES(B)),
    M("update_context", BT_PRODUCT, 43, OPC_PROD, 0, RES(B), P("a", CV)),
    M("dflt_update_context", BT_PRODUCT, 154, OPC_PROD, 0, RES(B), P("a", CV)),
    M("traverse", BT_PRODUCT, 133, OPC_PROD, 1, RES(I), P("a", S), P("b", S), P("c", S), P("d", S)),
    M("next", BT_PRODUCT, 63, OPC_PROD, 1, RES(B), P("a", I)),
    // object versions
    M("attr_exists", CV, 25, OPC_CV, 0, RES(B), P("a", S), P("b", B)),
    M("identify", CV, 35, OPC_CV, 1, RES(B), P("a", S), P("b", S), P("c", S), P("d", S)),
    M("attr_value", CV, 36, OPC_CV, 0, RES(G), P("a", S)),
    M("asm_root", CV, 37, OPC_CV, 0, RES(CV)),
    M("type_cv", CV, 38, OPC_CV, 0, RES(CV)),
    M("children", CV, 44, OPC_CV, 0, RES_ARRAY(CV), P("a", CV)),
    M("parents", CV, 45, OPC_CV, 0, RES_ARRAY(CV), P("a", CV)),
    M("asm_parents", CV, 46, OPC_CV, 0, RES_ARRAY(CV)),
    M("binding_sites", CV, 49, OPC_CV, 0, RES_ARRAY(BS)),
    M("attr_set_value", CV, 50, OPC_CV, 0, RES(B), P("a", S), P("b", G)),
    M("create", CV, 51, OPC_CV, 1, RES(B), P("a", S), P("b", S), P("c", S), P("d", S), P("e", CV)),
    M("create", BS, 51, OPC_BSITE, 1, RES(B), P("a", S), P("b", CV), P("c", CV), P("d", S), P("e", BS)),
    M("delete", CV, 52, OPC_CV, 0, RES(B)),
    M("attributes", CV, 53, OPC_CV, 0, RES_ARRAY(S), P("a", B)),
    M("model_types", CV, 54, OPC_CV, 0, RES_ARRAY(CV), P("a", S)),
    M("attr_type_cv", CV, 56, OPC_CV, 0, RES(CV), P("a", S)),
    M("attr_edit", CV, 57, OPC_CV, 0, RES(B), P("a", S), P("b", B)),
    M("next", CV, 63, OPC_CV, 1, RES(B), P("a", I)),
    M("model", CV, 64, OPC_CV, 0, RES(CV)),
    M("derive", CV, 65, OPC_CV, 1, RES(B), P("a", CV), P("b", CV), P("c", S), P("d", S), P("e", S), P("f", S),
      P("g", B)),
    M("add_predecessor", CV, 66, OPC_CV, 0, RES(B), P("a", CV)),
    M("delete_predecessor", CV, 67, OPC_CV, 0, RES(B), P("a", CV)),
    M("predecessors", CV, 69, OPC_CV, 0, RES_ARRAY(CV)),
    M("successors", CV, 70, OPC_CV, 0, RES_ARRAY(CV)),
    M("attr_create", CV, 71, OPC_CV, 0, RES(B), P("a", S), P("b", CV)),
    M("attr_delete", CV, 72, OPC_CV, 0, RES(B), P("a", S)),
    M("attr_edit_type", CV, 73, OPC_CV, 0, RES(I), P("a", S)),
    M("ui_info", CV, 76, OPC_CV, 0, RES(G)),
    M("set_ui_info", CV, 77, OPC_CV, 0, RES(B), P("b", G)),
    M("attr_eval", CV, 78, OPC_CV, 0, RES(G), P("a", S), PA("b", G)),
    M("ordered_bsites", CV, 79, OPC_CV, 0, RES_ARRAY(BS)),
    M("attr_mod_time", CV, 80, OPC_CV, 0, RES(T), P("a", S)),
    M("dflt_attr_value", CV, 81, OPC_CV, 0, RES(G), P("a", S)),
    M("dflt_attr_set_value", CV, 82, OPC_CV, 0, RES(B), P("a", S), P("b", G)),
    M("dflt_attr_create", CV, 83, OPC_CV, 0, RES(B), P("a", S), P("b", CV)),
    M("dflt_attr_delete", CV, 84, OPC_CV, 0, RES(B), P("a", S)),
    M("dflt_attr_edit", CV, 85, OPC_CV, 0, RES(B), P("a", S), P("b", B)),
    M("dflt_attr_change_status", CV, 86, OPC_CV, 0, RES(B), P("a", S), P("b", S), P("c", S)),
    M("dflt_attr_mod_time", CV, 87, OPC_CV, 0, RES(T), P("a", S)),
    M("dflt_create", CV, 88, OPC_CV, 1, RES(B), P("a", S), P("b", S), P("c", S), P("d", S), P("e", CV)),
    M("dflt_delete", CV, 89, OPC_CV, 0, RES(B)),
    M("dflt_derive", CV, 90, OPC_CV, 1, RES(B), P("a", CV), P("b", CV), P("c", S), P("d", S), P("e", S),
      P("f", S), P("g", B)),
    M("dflt_set_status", CV, 92, OPC_CV, 0, RES(B), P("a", S)),
    M("asm_members", CV, 112, OPC_CV, 0, RES_ARRAY(CV)),
    M("processors", CV, 113, OPC_CV, 0, RES_ARRAY(BT_PROCESSOR)),
    M("attr_file", CV, 114, OPC_CV, 0, RES(S), P("a", S)),
    M("dflt_attr_file", CV, 115, OPC_CV, 0, RES(S), P("a", S)),
    M("attr_delete_file", CV, 116, OPC_CV, 0, RES(B), P("a", S), P("b", S)),
    M("dflt_attr_delete_file", CV, 117, OPC_CV, 0, RES(B), P("a", S), P("b", S)),
    M("attr_is_dependency", CV, 118, OPC_CV, 0, RES(B), P("a", S)),
    M("attr_is_protected", CV, 119, OPC_CV, 0, RES(B), P("a", S)),
    M("attr_compile", CV, 120, OPC_CV, 0, RES(B), P("a", S), P("b", B)),
    M("collectors", CV, 121, OPC_CV, 0, RES_ARRAY(BT_COLLECTOR)),
    M("attr_owner", CV, 122, OPC_CV, 0, RES(CV), P("a", S)),
    M("traverse", CV, 133, OPC_CV, 1, RES(I), P("a", S), P("b", S), P("c", S), P("d", S)),
    M("attr_set_name", CV, 135, OPC_CV, 0, RES(B), P("a", S), P("b", S)),
    M("attr_copy", CV, 136, OPC_CV, 0, RES(B), P("a", CV), PA("b", S)),
    M("attr_string", CV, 137, OPC_CV, 0, RES(S), P("a", S)),
    M("dflt_attr_string", CV, 138, OPC_CV, 0, RES(S), P("a", S)),
    M("legal_states", CV, 139, OPC_CV, 0, RES_ARRAY(S)),
    M("type_by_name", CV, 141, OPC_CV, 0, RES(CV), P("a", S), P("b", S)),
    M("fullname", CV, 149, OPC_CV, 0, RES(S)),
    M("bgraph_cv", CV, 150, OPC_CV, 0, RES(CV)),
    M("bg_elements", CV, 151, OPC_CV, 0, RES_ARRAY(G)),
    M("asm_children", CV, 152, OPC_CV, 0, RES_ARRAY(CV)),
    M("tagged_bsites", CV, 153, OPC_CV, 0, RES_ARRAY(BS), P("a", S)),
    M("copy_parts", CV, 155, OPC_CV, 0, RES(B), P("a", CV), P("b", S), P("c", I)),
    M("dflt_attr_set_name", CV, 156, OPC_CV, 0, RES(B), P("a", S), P("b", S)),
    M("attr_set_mod_time", CV, 157, OPC_CV, 0, RES(B), P("a", S), P("b", T)),
    M("dflt_attr_set_mod_time", CV, 158, OPC_CV, 0, RES(B), P("a", S), P("b", T)),
    M("exists", CV, 172, OPC_CV, 0, RES(B)),
    M("objectname", CV, 173, OPC_CV, 0, RES(S)),
    M("dflt_objectname", CV, 174, OPC_CV, 0, RES(S)),
    M("identify_fullname", CV, 175, OPC_CV, 1, RES(B), P("a", S)),
    M("displayname", CV, 176, OPC_CV, 0, RES(S)),
    M("dflt_displayname", CV, 177, OPC_CV, 0, RES(S)),
    M("sourcename", CV, 178, OPC_CV, 0, RES(S)),
    M("attr_file_name", CV, 179, OPC_CV, 0, RES(S), P("a", S)),
    M("dflt_attr_file_name", CV, 180, OPC_CV, 0, RES(S), P("a", S)),
    M("attr_create_setval", CV, 185, OPC_CV, 0, RES(B), P("a", S), P("b", CV), P("c", G)),
    M("dflt_attr_create_setval", CV, 186, OPC_CV, 0, RES(B), P("a", S), P("b", CV), P("c", G)),
    // binding sites
    M("last", BS, 32, OPC_BSITE, 1, RES(B), P("a", CV)),
    M("type_cv", BS, 38, OPC_BSITE, 0, RES(CV)),
    M("tag", BS, 39, OPC_BSITE, 0, RES(S)),
    M("descriptor", BS, 40, OPC_BSITE, 0, RES(S)),
    M("is_bound", BS, 41, OPC_BSITE, 0, RES(B), P("a", CV)),
    M("binding", BS, 42, OPC_BSITE, 0, RES(CV), P("a", CV)),
    M("delete", BS, 52, OPC_BSITE, 0, RES(B)),
    M("set_tag", BS, 58, OPC_BSITE, 0, RES(B), P("a", S)),
    M("set_descriptor", BS, 59, OPC_BSITE, 0, RES(B), P("a", S)),
    M("bind", BS, 60, OPC_BSITE, 0, RES(B), P("a", CV), P("b", CV)),
    M("set_next", BS, 62, OPC_BSITE, 0, RES(B), P("a", BS)),
    M("next", BS, 63, OPC_BSITE, 0, RES(BS)),
    M("candidates", BS, 74, OPC_BSITE, 0, RES_ARRAY(CV)),
    M("labels", BS, 75, OPC_BSITE, 0, RES_ARRAY(S)),
    M("ui_info", BS, 76, OPC_BSITE, 0, RES(G)),
    M("set_ui_info", BS, 77, OPC_BSITE, 0, RES(B), P("b", G)),
    M("dflt_candidates", BS, 91, OPC_BSITE, 0, RES_ARRAY(CV)),
    M("dflt_labels", BS, 93, OPC_BSITE, 0, RES_ARRAY(S)),
    M("dflt_bind", BS, 94, OPC_BSITE, 0, RES(B), P("a", CV), P("b", CV)),
    M("dflt_set_descriptor", BS, 95, OPC_BSITE, 0, RES(B), P("a", S)),
    M("owner", BS, 122, OPC_BSITE, 0, RES(CV)),
    M("previous", BS, 134, OPC_BSITE, 1, RES(B)),
    // float functions
    M("acos", F, 100, OPC_FLOAT, 0, RES(F)),
    M("asin", F, 99, OPC_FLOAT, 0, RES(F)),
    M("atan", F, 101, OPC_FLOAT, 0, RES(F)),
    M("sin", F, 96, OPC_FLOAT, 0, RES(F)),
    M("cos", F, 97, OPC_FLOAT, 0, RES(F)),
    M("tan", F, 98, OPC_FLOAT, 0, RES(F)),
    M("abs", F, 105, OPC_FLOAT, 0, RES(F)),
    M("log", F, 102, OPC_FLOAT, 0, RES(F)),
    M("exp", F, 103, OPC_FLOAT, 0, RES(F)),
    M("sqrt", F, 104, OPC_FLOAT, 0, RES(F)),
    // collectors
    M("create", BT_COLLECTOR, 51, OPC_COLL, 1, RES(B), P("a", S), P("b", CV)),
    M("delete", BT_COLLECTOR, 52, OPC_COLL, 0, RES(B)),
    M("tag", BT_COLLECTOR, 39, OPC_COLL, 0, RES(S)),
    M("set_tag", BT_COLLECTOR, 58, OPC_COLL, 0, RES(B), P("a", S)),
    M("type_cv", BT_COLLECTOR, 38, OPC_COLL, 0, RES(CV)),
    M("flavor", BT_COLLECTOR, 110, OPC_COLL, 0, RES(S)),
    M("connectors", BT_COLLECTOR, 106, OPC_COLL, 0, RES_ARRAY(BT_CONNECTOR)),
    M("ui_info", BT_COLLECTOR, 76, OPC_COLL, 0, RES(G)),
    M("set_ui_info", BT_COLLECTOR, 77, OPC_COLL, 0, RES(B), P("b", G)),
    M("owner", BT_COLLECTOR, 122, OPC_COLL, 0, RES(CV)),
    // connectors
    M("create", BT_CONNECTOR, 51, OPC_CONN, 1, RES(B), P("c", S), P("a", BT_COLLECTOR), P("b", BT_PROCESSOR),
      P("d", S)),
    M("delete", BT_CONNECTOR, 52, OPC_CONN, 0, RES(B)),
    M("conn_type", BT_CONNECTOR, 111, OPC_CONN, 0, RES(S)),
    M("owner", BT_CONNECTOR, 122, OPC_CONN, 0, RES(CV)),
    M("connectee", BT_CONNECTOR, 107, OPC_CONN, 0, RES(CV)),
    M("ui_info", BT_CONNECTOR, 76, OPC_CONN, 0, RES(G)),
    M("set_ui_info", BT_CONNECTOR, 77, OPC_CONN, 0, RES(B), P("b", G)),
    M("tag", BT_CONNECTOR, 39, OPC_CONN, 0, RES(S)),
    M("set_tag", BT_CONNECTOR, 58, OPC_CONN, 0, RES(B), P("a", S)),
    // processors
    M("create", BT_PROCESSOR, 51, OPC_PROC, 1, RES(B), P("b", S), P("c", CV)),
    M("delete", BT_PROCESSOR, 52, OPC_PROC, 0, RES(B)),
    M("ui_info", BT_PROCESSOR, 76, OPC_PROC, 0, RES(G)),
    M("set_ui_info", BT_PROCESSOR, 77, OPC_PROC, 0, RES(B), P("b", G)),
    M("method", BT_PROCESSOR, 108, OPC_PROC, 0, RES(S)),
    M("set_method", BT_PROCESSOR, 109, OPC_PROC, 0, RES(B), P("a", S)),
    M("connectors", BT_PROCESSOR, 106, OPC_PROC, 0, RES_ARRAY(BT_CONNECTOR)),
    M("owner", BT_PROCESSOR, 122, OPC_PROC, 0, RES(CV)),
    // byte strings
    M("length", BT_BINARY, 0, OPC_BINARY, 0, RES(I)),
    M("concatenate", BT_BINARY, 148, OPC_BINARY, 1, RES(BT_BINARY), P("a", BT_BINARY)),
    M("bin2hex", BT_BINARY, 159, OPC_BINARY, 0, RES(S)),
    M("slice", BT_BINARY, 161, OPC_BINARY, 0, RES(BT_BINARY), P("a", I), P("b", I)),
    M("hex2bin", S, 160, OPC_STRING, 0, RES(BT_BINARY)),
    // later object-version and binding-site methods
    M("relate", CV, 162, OPC_CV, 0, RES(B), P("a", S), P("b", CV)),
    M("unrelate", CV, 163, OPC_CV, 0, RES(B), P("a", S), P("b", CV)),
    M("related_cvs", CV, 164, OPC_CV, 0, RES_ARRAY(CV), P("a", S), P("b", B)),
    M("relationships", CV, 165, OPC_CV, 0, RES_ARRAY(S)),
    M("super_type", CV, 166, OPC_CV, 0, RES(CV)),
    M("attribute_values", CV, 167, OPC_CV, 0, RES_ARRAY(G), P("a", B), PA("b", S)),
    M("rebind", BS, 168, OPC_BSITE, 0, RES(B), P("a", CV), P("b", CV)),
    M("dflt_rebind", BS, 169, OPC_BSITE, 0, RES(B), P("a", CV), P("b", CV)),
    M("get_bind_time", BS, 181, OPC_BSITE, 0, RES(T), P("a", CV)),
    M("set_bind_time", BS, 182, OPC_BSITE, 0, RES(B), P("a", CV), P("b", T)),
    M("get_sync_time", BS, 183, OPC_BSITE, 0, RES(T), P("a", CV)),
    M("set_sync_time", BS, 184, OPC_BSITE, 0, RES(B), P("a", CV), P("b", T)),
    M("bound_bsites", CV, 187, OPC_CV, 0, RES_ARRAY(BS), P("a", CV)),
    M("all_predecessors", CV, 188, OPC_CV, 0, RES_ARRAY(CV)),
    M("all_successors", CV, 189, OPC_CV, 0, RES_ARRAY(CV)),
    M("is_predecessor_of", CV, 190, OPC_CV, 0, RES(B), P("a", CV)),
    M("set_wa_time", BS, 191, OPC_BSITE, 0, RES(B), P("a", CV), P("b", T)),
    M("get_wa_time", BS, 192, OPC_BSITE, 0, RES(T), P("a", CV)),
    M("set_wa_times", CV, 193, OPC_CV, 0, RES(B), P("a", T)),
    M("set_sync_times", CV, 194, OPC_CV, 0, RES(B), P("a", T)),
    M("dflt_relate", CV, 195, OPC_CV, 0, RES(B), P("a", S), P("b", CV)),
    M("dflt_unrelate", CV, 196, OPC_CV, 0, RES(B), P("a", S), P("b", CV)),
    M("relate_nomodtime", CV, 197, OPC_CV, 0, RES(B), P("a", S), P("b", CV)),
    M("unrelate_nomodtime", CV, 198, OPC_CV, 0, RES(B), P("a", S), P("b", CV)),
    M("relation_create_time", CV, 199, OPC_CV, 0, RES(T), P("a", S), P("b", CV)),
    M("set_relation_create_time", CV, 200, OPC_CV, 0, RES(B), P("a", S), P("b", CV), P("c", T)),
    M("getCharCount", S, 201, OPC_STRING, 0, RES(I)),
    M("lengthInACP", S, 202, OPC_STRING, 0, RES(I)),
    M("substr_in_chars", S, 203, OPC_STRING, 0, RES(S), P("a", I), P("b", I)),
    M("rebind_async", BS, 204, OPC_BSITE, 0, RES(I), P("a", CV), P("b", CV)),
    method_record{nullptr, 0, 0, 0, 0, {}, 0, 0},
};

#undef P
#undef PA
#undef PR
#undef M
#undef NONE
#undef RES
#undef RES_ARRAY
#undef RES_RULE

// Read in both directions: from base type to name for trace output, and from name to base type for
// method_known. Types not listed here have the empty name in the first case and are unknown in the
// second. The null name ends both scans.
const method_type_name method_type_names[] = {
    {"compver", BT_CV}, {"bindsite", BT_BSITE}, {"array", BT_ARRAY}, {"table", BT_TABLE}, {nullptr, 0}};

namespace {

// Set by the first installation so that later ones do nothing; testhooks::methods_reset clears it.
bool g_installed = false;

// Gives the empty string, not null, for a type without an entry, so the result can go straight to
// code that expects text.
const char* type_name_of(int basetype) {
    for (const method_type_name* t = method_type_names; t->name != nullptr; ++t)
        if (t->basetype == basetype) return t->name;
    // Strings and byte strings end here, so their methods are looked up for tracing under an empty
    // type name.
    return "";
}

// The lookup hook handed to the executor: 1 when the named type has the named method. "table" with
// "keys" finds BT_TABLE, then number 28, and answers 1. "string" with "length" answers 0, because
// method_type_names has no "string", although method_table does have the method.
int method_known(const char* type_name, const char* method) {
    int bt = -1;
    for (const method_type_name* t = method_type_names; t->name != nullptr; ++t)
        if (std::strcmp(t->name, type_name) == 0) bt = t->basetype;
    // Stops an unknown type name before it is used as a base type in the table search.
    if (bt < 0) return 0;
    return exec_method_number(bt, method) >= 0 ? 1 : 0;
}

// The receiver as the value printer shows it.
std::string receiver_text(xcon* x, const dval* receiver) {
    // open_memstream allocates the buffer itself. Pointer and size are dependable only after a
    // flush or close, so fclose must come before the string is built, and the buffer then has to
    // be released with free.
    char* buf = nullptr;
    size_t size = 0;
    FILE* mem = open_memstream(&buf, &size);
    // Only the trace text is lost when no stream can be had; the method call itself goes on.
    if (mem == nullptr) return "?";
    exec_print_value(mem, x, receiver);
    std::fclose(mem);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

}  // namespace

// ---- lookups ------------------------------------------------------------------------------------
namespace {

// The first record of each (receiver base type, method number), by position in method_table plus
// one (0: none), made on first use: every method call looks its record up.
struct method_index {
    // Holds position plus one so that zero initialisation already means "no record". The table has
    // more than 255 records, so a byte would be too small for the position.
    uint16_t first[BT_LAST + 1][256] = {};
    // Kept beside the position so that the stack check made for each call needs no walk over the
    // parameters.
    uint8_t nparams[BT_LAST + 1][256] = {};  // of that record; 0 when there is none
    method_index() {
        // Runs from the last record to the first, so that when two records share a type and number
        // the earlier one is written last and stays. For strings, "init" is at position 12 and
        // "to_ascii" at 14, both with number 33: the entry becomes 15, then 13, and method_find
        // returns "init".
        for (int i = METHOD_TABLE_SIZE - 1; i >= 0; --i) {
            const method_record& r = method_table[i];
            // A record outside the arrays' bounds is left out of the index and can then be found
            // by name only. The terminating record is not visited, as the loop starts one below
            // it.
            if (r.basetype < 0 || r.basetype > BT_LAST || r.number < 0 || r.number >= 256) continue;
            // Counts up to the first null name, or to METHOD_MAX_PARAMS when every place is taken,
            // since a full list has no null name to stop at.
            int n = 0;
            while (n < METHOD_MAX_PARAMS && r.params[n].name != nullptr) ++n;
            first[r.basetype][r.number] = static_cast<uint16_t>(i + 1);
            nparams[r.basetype][r.number] = static_cast<uint8_t>(n);
        }
    }
};

const method_index& the_index() {
    // Built on the first call and constant from then on; the language makes this initialisation
    // happen once even when several threads arrive together.
    static const method_index index;
    return index;
}

// Finds a record without scanning the table. The number can come straight from an instruction, so
// both values are checked before they index the arrays. The record belongs to the static table and
// must not be freed.
const method_record* method_find(int basetype, int number) {
    if (basetype < 0 || basetype > BT_LAST || number < 0 || number >= 256) return nullptr;
    const int i = the_index().first[basetype][number];
    // Undoes the plus one of the stored position: 13 stands for method_table[12].
    return i != 0 ? &method_table[i - 1] : nullptr;
}

// The parameter count of a method, 0 when the table has no record of it.
int method_param_count(int basetype, int number) {
    // The same bounds as in method_find. An unknown method counts as having 0 parameters, so it
    // passes the stack check in method_begin and is refused by the handler's switch instead.
    if (basetype < 0 || basetype > BT_LAST || number < 0 || number >= 256) return 0;
    return the_index().nparams[basetype][number];
}

}  // namespace

// Fills whichever outputs are not null from the record that the index keeps for this type and
// number. With number 33 that is the record of "init", also where "to_ascii" was meant. The texts
// are static and need no freeing.
int exec_method_info(int basetype, int number, const char** type_name, const char** method_name, int* nparams) {
    if (const method_record* r = method_find(basetype, number)) {
        if (type_name != nullptr) *type_name = type_name_of(basetype);
        if (method_name != nullptr) *method_name = r->name;
        if (nparams != nullptr) *nparams = method_param_count(basetype, number);
        return 1;
    }
    // Without a record the names become empty strings and *nparams keeps its value, which is why
    // method_begin sets its own count to 0 beforehand.
    if (type_name != nullptr) *type_name = "";
    if (method_name != nullptr) *method_name = "";
    return 1;
}

// Scans the table from the start by type and exact, case-sensitive name. The cost grows with the
// table, whereas calls that already have a number go through the index. "init" and "to_ascii" both
// give 33, so a caller that must tell them apart needs the family as well.
int exec_method_number(int basetype, const char* name) {
    if (name == nullptr) return -1;
    for (const method_record* r = method_table; r->name != nullptr; ++r)
        if (r->basetype == basetype && std::strcmp(r->name, name) == 0) return r->number;
    return -1;
}

// ---- trace lines ----------------------------------------------------------------------------------
void exec_trace_method_enter(xcon* x, const dval* receiver, const char* method, int nargs) {
    // The temporary string lives until the end of the full expression, so its c_str stays valid
    // throughout the call.
    exec_trace_call_enter(x, receiver_text(x, receiver).c_str(), method, nargs);
}

// The receiver is turned into text again here, so the exit line shows it as the method left it,
// after a chop or replace for example.
void exec_trace_method_exit(xcon* x, const dval* receiver, const char* method, int nargs, const dval* result) {
    exec_trace_call_exit(x, receiver_text(x, receiver).c_str(), method, nargs, result);
}

// ---- dispatch steps -------------------------------------------------------------------------------
int method_uninitialized(int line) {
    // Takes the caller's line so that the error points at the check that failed. The return of 0
    // lets callers report and fail in one return statement; method_no_memory and method_unknown
    // work the same way.
    estack_push(2, kSrc, line, 0, 4300, nullptr);
    return 0;
}

int method_no_memory(int line) {
    // The id 4310 is also what method_begin and exec_op_generic look for on top of the error
    // stack, to avoid reporting the same shortage twice.
    estack_push(2, kSrc, line, 0, 4310, nullptr);
    return 0;
}

int method_unknown(int number, int basetype) {
    // An object file from a newer compiler (or a damaged one) must not stop the engine.
    const char* type = basetype >= 0 && basetype <= BT_LAST ? decl_bt_name(basetype) : "?";
    // snprintf cuts a text that is too long and still ends it with a NUL.
    char text[96];
    std::snprintf(text, sizeof text, "unknown method %d for type %s", number, type);
    estack_push(2, kSrc, __LINE__, 0, 4301, text, nullptr);
    return 0;
}

// These families are calls whose result is not wanted: their methods act on the receiver and pop
// the arguments but push nothing. The same handlers serve both forms, so each path to a result has
// to respect this test.
bool method_is_p_form(int family) {
    return family == OPC_PSTRING || family == OPC_PBINARY || family == OPC_PARRAY || family == OPC_PTABLE;
}

// The common start of a method call. It decodes the instruction at the pc, checks the stack depth,
// resolves the receiver, compares its type, writes the entry trace line and obtains a context for
// results. It returns 0 with the call refused, or 1 with every field of mc ready. basetype must be
// the type the calling handler serves, and assert_text is the message for a receiver of another
// type. Nothing has been popped and the pc has not moved in either case.
int method_begin(method_call* mc, xcon* x, int basetype, const char* assert_text, int may_be_nil, int trace) {
    VRK_NONNIL_AT(kSrc, x);
    mc->x = x;
    mc->family = inst_family_of(x->pc);
    mc->number = inst_count_of(x->pc);
    mc->basetype = basetype;
    mc->mtx = MTXID_BAD;
    mc->traced = 0;
    mc->method = "";
    mc->nparams = 0;
    // The method's arguments are the top cells of the stack; a count byte from a file may name a
    // method with more of them than the stack holds.
    if (xstk_used(x->stack) - exec_stack_floor(x) < method_param_count(basetype, mc->number)) {
        // Cells below the floor do not count. With 6 cells used and a floor of 4, two are
        // available, so "replace", which takes three, is refused. This check has to come before
        // any use of method_arg, which only asserts that its index is not negative.
        estack_push(2, kSrc, __LINE__, 0, 4301, "value stack holds fewer cells than the method's arguments", nullptr);
        return 0;
    }
    // The receiver comes from the instruction's operand, not from the argument cells, so it is not
    // part of what method_finish pops.
    if (!exec_inst_operand_fast(&mc->recv, x, x->pc, 0, may_be_nil ? 1 : 0)) return 0;
    const dval* r = mc->recv.dval;
    if (dval_get_basetype(r) != basetype) {
        // Code from a file may name a receiver of another type: the call fails, not the engine.
        estack_push(2, kSrc, __LINE__, 0, 4301, assert_text, nullptr);
        return 0;
    }
    // The general switch is asked first, so that with tracing off no names are looked up and no
    // receiver is printed. The names then stay empty, and nothing reads them while traced is 0.
    if (trace && !exec_calls_untraced()) {
        const char* type = "";
        exec_method_info(basetype, mc->number, &type, &mc->method, &mc->nparams);
        if (exec_call_traced(type, mc->method)) {
            // Remembered so that method_finish writes the matching exit line with the same name
            // and count.
            mc->traced = 1;
            exec_trace_method_enter(x, r, mc->method, mc->nparams);
        }
    }
    // Strings, arrays and other values made by the method are allocated in this context.
    mc->mtx = exec_xcon_mtx(x);
    if (mc->mtx == MTXID_BAD) {
        // exec_xcon_mtx has reported it when the context could not be made.
        if (estack_top_id(0) != 4310) return method_no_memory(__LINE__);
        return 0;
    }
    return 1;
}

// Argument k of n, counted from 1 with the first one deepest. With 7 cells used and n = 3, k = 1
// gives index 4 and k = 3 gives 6, the top cell. n must be the method's full parameter count, or
// all positions shift. The pointer leads into the stack itself, so it is to be used before
// method_finish pops the arguments.
dval* method_arg(xcon* x, int k, int n) {
    const int used = xstk_used(x->stack);
    const int index = used - n + k - 1;
    VRK_ASSERT_TEXT_AT(kSrc, k >= 1 && k <= n && index >= 0, "stksize >= nargs");
    return xstk_cells(x->stack) + index;
}

// Gives the cell holding the argument's value, following a pointer where the stack cell is one.
// The result may therefore be a variable's own cell and not a copy. Null means failure with a
// reason on the error stack.
dval* method_arg_cell(xcon* x, int k, int n) {
    dval* a = method_arg(x, k, n);
    if (dval_raw_basetype(a) != BT_POINTER || dval_is_generic(a)) return a;  // no pointer to follow
    dval* c = exec_deref(x, a);
    // Adds the general error only when the stack holds none, so that a reason already reported is
    // not buried.
    if (c == nullptr && estack_is_empty(0)) method_uninitialized(__LINE__);
    return c;
}

// Hands out the text of a string argument without copying it. It still belongs to the argument's
// cell, so it must not be freed and has to be used before the arguments are popped. *text is
// written only on success.
int method_text_arg(xcon* x, int k, int n, const dstr** text) {
    dval* c = method_arg_cell(x, k, n);
    if (c == nullptr) return 0;
    // Comes before the type and payload are looked at, because a cell that was never set has no
    // meaningful payload.
    if (!dval_has_init(c)) return method_uninitialized(__LINE__);
    // A generic holding a string serves as well.
    if (dval_raw_basetype(c) != BT_STRING) {
        estack_push(2, kSrc, __LINE__, 0, 4301, "method argument is no string", nullptr);
        return 0;
    }
    const dstr* s = static_cast<const dstr*>(dval_get_ptr(c));
    // A cell marked as initialised can still carry no string; it is reported just like an unset
    // one.
    if (s == nullptr) return method_uninitialized(__LINE__);
    *text = s;
    return 1;
}

// The common end of a successful call: exit trace, pop, push, pc. npop must equal the number of
// arguments the method takes. result may be null for "nothing to push" and must not point into the
// cells being popped, as it is read after the pop.
int method_finish(method_call* mc, int npop, const dval* result) {
    xcon* x = mc->x;
    // Has to come before the pop, while the cells the receiver or the result may refer to are
    // still intact.
    if (mc->traced) exec_trace_method_exit(x, mc->recv.dval, mc->method, mc->nparams, result);
    if (npop > 0 && !exec_pop(x->stack, npop)) return 0;
    if (result != nullptr) {
        // Shortcut for the usual case: the count is read after the pop, and if the segment has
        // room the cell is written in place. With 10 cells in use the result goes to index 10 and
        // the count becomes 11. Only a full segment, or one at OSEGINX_MAX, goes through
        // xstk_push.
        oseg* seg = x->stack->seg;
        const int n = seg->numused;
        if (n < seg->capacity && n < OSEGINX_MAX) {
            static_cast<dval*>(seg->data)[n] = *result;
            seg->numused = n + 1;
        } else if (!xstk_push(x->stack, result, 1)) {
            return 0;
        }
    }
    // Moves only when everything before it has worked, so after a failure the pc still names the
    // instruction that failed.
    ++x->pc;
    return 1;
}

// The ending for a result created just for this call, whose payload nobody else holds. It either
// goes to the stack as the stack's property or is freed here. Do not pass a cell whose payload
// belongs to a variable: it would be freed along with the stack cell or at once.
int method_finish_made(method_call* mc, int npop, dval* result) {
    if (method_is_p_form(mc->family)) {
        // With no result wanted, the value just made would have no owner. Only a set cell with an
        // absolute, non-null payload has something to free; integers and booleans do not. The null
        // passed on afterwards keeps the trace from reading the freed payload.
        if (result != nullptr && dval_has_init(result) && dval_has_absp(result) && dval_get_ptr(result) != nullptr)
            dval_free(result);
        return method_finish(mc, npop, nullptr);
    }
    // A value made for the stack: its own, which POP frees (see EXEC_TAG_STACK_OWNS).
    if (result != nullptr && dval_has_init(result) && dval_has_absp(result) && dval_get_ptr(result) != nullptr)
        result->tag = (result->tag & ~EXEC_TAG_SHARED) | EXEC_TAG_STACK_OWNS;
    return method_finish(mc, npop, result);
}

// Reads the integer from the stack cell as it stands; unlike method_arg_cell it follows no
// pointer. Boolean arguments are read this way too.
int32_t method_int_arg(xcon* x, int k, int n) { return dval_get_ival(method_arg(x, k, n)); }

// ---- result cells -------------------------------------------------------------------------------
namespace {

// For values that sit in the cell itself. There is no owning context and no ABSP flag, so
// method_finish_made neither frees such a cell nor marks it as owned by the stack.
dval scalar_cell(int bt, int32_t v) {
    dval c{};
    dval_set(&c, bt, INIT, MTXID_BAD, v);
    return c;
}

// mtx must be the context the string was allocated in, because the cell records it as the owner.
// The cell takes over the pointer without copying the text.
dval string_cell(MTXID mtx, dstr* s) {
    dval c{};
    dval_set(&c, BT_STRING, INIT | ABSP, mtx, 0);
    dval_set_ptr(&c, s);
    return c;
}

// The byte-string counterpart of string_cell, with the same demand on mtx.
dval binary_cell(MTXID mtx, bnry* b) {
    dval c{};
    dval_set(&c, BT_BINARY, INIT | ABSP, mtx, 0);
    dval_set_ptr(&c, b);
    return c;
}

// ---- string methods -----------------------------------------------------------------------------
enum : int {
    // These values must match the string records in method_table, because the switch compares them
    // with the number taken from the instruction. Number 33 is absent: "init" and "to_ascii"
    // belong to the families OPC_INIT and OPC_2ASC.
    SM_LENGTH = 0,
    SM_SUBSTR = 1,
    SM_PARSE = 2,
    SM_REST = 3,
    SM_CHOP = 4,
    SM_REPLACE = 5,
    SM_INDEX = 6,
    SM_RINDEX = 7,
    SM_REGINDEX = 8,
    SM_RREGINDEX = 9,
    SM_EXTRACT = 10,
    SM_SPLIT = 11,
    SM_TO_TAVRIN = 34,
    SM_HEX2BIN = 160,
    SM_CHAR_COUNT = 201,
    SM_LENGTH_ACP = 202,
    SM_SUBSTR_CHARS = 203,
};

// Shared by "substr" and "rest"; npop differs because the first takes two arguments and the second
// one. A rest from 3 arrives as start 3, length -1, npop 1. The receiver is left unchanged.
int substring(method_call* mc, dstr* s, int32_t start, int32_t length, int npop) {
    // The operation takes a start below 0 as 0 and a length of -1 as the rest.
    dstr* sub = dstr_substr(mc->mtx, s, start, length);
    if (sub == nullptr) return method_no_memory(__LINE__);
    dval r = string_cell(mc->mtx, sub);
    return method_finish_made(mc, npop, &r);
}

// The STRING form's copy of a receiver that the method changed.
int finish_with_receiver_copy(method_call* mc, dstr* s, int npop) {
    // The change to the receiver is all that a P form asks for, so no copy is made.
    if (method_is_p_form(mc->family)) return method_finish(mc, npop, nullptr);
    // The stack gets a text of its own: sharing the receiver's would let a later chop or replace
    // alter a value already on the stack.
    dstr* copy = dstr_dup(mc->mtx, s);
    if (copy == nullptr) return method_no_memory(__LINE__);
    dval r = string_cell(mc->mtx, copy);
    return method_finish(mc, npop, &r);
}

// Builds the new text first, then swaps it into the receiver's cell and pushes a copy unless the
// call is a P form. Until the substitution has succeeded the receiver keeps its old text.
int string_replace(method_call* mc, dstr* s) {
    xcon* x = mc->x;
    const dstr* pattern = nullptr;
    const dstr* replacement = nullptr;
    if (!method_text_arg(x, 1, 3, &pattern) || !method_text_arg(x, 2, 3, &replacement)) return 0;
    const int global = method_int_arg(x, 3, 3);
    dval* recv = mc->recv.dval;
    // The new text belongs where the receiver's text lives.
    MTXID owner = dval_get_mtx(recv);
    // A constant receiver has no owner, so the new text goes into the executor's context. The old
    // text is then not freed, and the cell records the new owner; a second replace on the same
    // cell finds that owner and does free the text it replaces.
    if (owner == MTXID_BAD) owner = mc->mtx;
    dval out{};
    if (!dstr_regsub(owner, s, dstr_text(pattern), dstr_text(replacement), global, &out)) return 0;
    dstr* made = static_cast<dstr*>(dval_get_ptr(&out));
    // A text that no context owns (a constant) is not freed.
    if (dval_get_mtx(recv) != MTXID_BAD) dstr_free(dval_get_mtx(recv), s);
    // Owner, pointer and flags have to change together, or the cell would name a context that does
    // not hold its text. From here on the old text must not be used, which is why the copy is made
    // from the new one.
    dval_set_mtx(recv, owner);
    dval_set_ptr(recv, made);
    dval_set_flags(recv, INIT | ABSP);
    return finish_with_receiver_copy(mc, made, 3);
}

// Reads a value back from its serialised text and leaves the receiver as it is. The length is
// passed along with the text, so the reader does not have to depend on a closing NUL.
int string_to_tavrin(method_call* mc, dstr* s) {
    dval r{};
    const char* text = dstr_text(s);
    const size_t len = static_cast<size_t>(dstr_length(s));
    if (len == 0 || dval_deserialize(mc->mtx, text, len, &r) == nullptr) {
        // Error 5300 is the general answer: for an empty text, which is never given to the reader,
        // and for a failure that left nothing on the error stack. Otherwise the reader's own
        // reason stands alone.
        if (len == 0 || estack_is_empty(0)) estack_push(2, kSrc, __LINE__, 0, 5300, nullptr);
        return 0;
    }
    // The method's declared result is a generic, whatever type the text turned out to hold.
    dval_set_generic(&r, 1);
    return method_finish_made(mc, 0, &r);
}

}  // namespace

// Handles both OPC_STRING and OPC_PSTRING; the family stored by method_begin decides at the end
// whether a result is pushed. In each case the count given to the argument readers and the count
// popped must both equal the parameters in method_table, as a wrong one would read or remove other
// cells.
int exec_op_string(xcon* x) {
    method_call mc;
    if (!method_begin(&mc, x, BT_STRING, "dval_get_basetype(strop.dval) == BT_STRING", 0, 0)) return 0;
    dstr* s = static_cast<dstr*>(dval_get_ptr(mc.recv.dval));
    VRK_NONNIL_AT(kSrc, s);
    const dstr* a = nullptr;
    dval out{};
    switch (mc.number) {
        case SM_LENGTH:
        case SM_CHAR_COUNT:
        case SM_LENGTH_ACP: {
            // All three numbers answer with dstr_length, so they agree for every string. The two
            // substring methods below share one path in the same manner.
            dval r = scalar_cell(BT_INTEGER, dstr_length(s));
            return method_finish_made(&mc, 0, &r);
        }
        case SM_SUBSTR:
        case SM_SUBSTR_CHARS:
            return substring(&mc, s, method_int_arg(x, 1, 2), method_int_arg(x, 2, 2), 2);
        case SM_REST:
            return substring(&mc, s, method_int_arg(x, 1, 1), -1, 1);
        case SM_PARSE:
            if (!method_text_arg(x, 1, 2, &a)) return 0;
            // The result cell is filled by the operation, and the pattern's text is still on the
            // stack while it runs. Popping is left to the finishing step for that reason.
            if (!dstr_regsplit(mc.mtx, s, dstr_text(a), method_int_arg(x, 2, 2), &out)) return 0;
            return method_finish_made(&mc, 2, &out);
        case SM_CHOP:
            if (!method_text_arg(x, 1, 1, &a)) return 0;
            // An empty suffix changes nothing (the operation reads length 0 as "up to the NUL").
            if (dstr_length(a) > 0) dstr_chop_suffix(s, dstr_text(a), static_cast<size_t>(dstr_length(a)));
            // "chop" alters the receiver in place, so the value pushed is a copy and not the
            // receiver's own text.
            return finish_with_receiver_copy(&mc, s, 1);
        case SM_REPLACE:
            return string_replace(&mc, s);
        case SM_INDEX:
        case SM_RINDEX:
            if (!method_text_arg(x, 1, 1, &a)) return 0;
            // The last argument selects the direction: true searches for the last occurrence,
            // false for the first. "regindex" and "rregindex" share their code in the same way.
            if (!dstr_index(mc.mtx, s, dstr_text(a), &out, mc.number == SM_RINDEX)) return 0;
            return method_finish_made(&mc, 1, &out);
        case SM_REGINDEX:
        case SM_RREGINDEX:
            if (!method_text_arg(x, 1, 1, &a)) return 0;
            if (!dstr_regindex(mc.mtx, s, dstr_text(a), &out, mc.number != SM_REGINDEX)) return 0;
            return method_finish_made(&mc, 1, &out);
        case SM_EXTRACT:
            if (!method_text_arg(x, 1, 2, &a)) return 0;
            if (!dstr_regex_extract(mc.mtx, s, dstr_text(a), method_int_arg(x, 2, 2), &out)) return 0;
            return method_finish_made(&mc, 2, &out);
        case SM_SPLIT:
            if (!method_text_arg(x, 1, 1, &a)) return 0;
            if (!dstr_regsplit_simple(mc.mtx, s, dstr_text(a), &out)) return 0;
            return method_finish_made(&mc, 1, &out);
        case SM_TO_TAVRIN:
            return string_to_tavrin(&mc, s);
        case SM_HEX2BIN: {
            bnry* b = bnry_from_hex_dstr(mc.mtx, s);
            if (b == nullptr) return method_no_memory(__LINE__);
            dval r = binary_cell(mc.mtx, b);
            return method_finish_made(&mc, 0, &r);
        }
        default:
            // A number without a case fails this one call with error 4301. Nothing has been popped
            // yet.
            return method_unknown(mc.number, BT_STRING);
    }
}

// ---- byte-string methods ------------------------------------------------------------------------
namespace {
// As with the string numbers, these must match the byte-string records of method_table.
enum : int { BM_LENGTH = 0, BM_CONCATENATE = 148, BM_BIN2HEX = 159, BM_SLICE = 161 };
}  // namespace

// Follows the same pattern as exec_op_string. Only "concatenate" changes the receiver; the other
// methods build a new value and leave it alone.
int exec_op_binary_methods(xcon* x) {
    method_call mc;
    if (!method_begin(&mc, x, BT_BINARY, "dval_get_basetype(binop.dval) == BT_BINARY", 0, 0)) return 0;
    dval* recv = mc.recv.dval;
    bnry* b = static_cast<bnry*>(dval_get_ptr(recv));
    VRK_NONNIL_AT(kSrc, b);
    switch (mc.number) {
        case BM_LENGTH: {
            dval r = scalar_cell(BT_INTEGER, bnry_length(b));
            return method_finish_made(&mc, 0, &r);
        }
        case BM_CONCATENATE: {
            const dval* a = method_arg_cell(x, 1, 1);
            if (a == nullptr) return 0;
            // An unset argument, or one without a payload, adds nothing and is not an error: the
            // receiver keeps its bytes and the call still delivers a copy of them.
            if (dval_has_init(a) && dval_get_ptr(a) != nullptr) {
                MTXID owner = dval_get_mtx(recv);
                // Growth happens in the context that owns the receiver; only a receiver without an
                // owner uses the executor's.
                if (owner == MTXID_BAD) owner = mc.mtx;
                bnry* grown = bnry_append_bnry(owner, b, static_cast<const bnry*>(dval_get_ptr(a)));
                if (grown == nullptr) return method_no_memory(__LINE__);
                b = grown;
                // Appending can return another block than the one passed in, so the receiver has
                // to take the new pointer. The copy below is made from it as well.
                dval_set_ptr(recv, b);
            }
            if (method_is_p_form(mc.family)) return method_finish(&mc, 1, nullptr);
            // A separate value for the stack, so that appending to the receiver later does not
            // reach the one already pushed.
            bnry* copy = bnry_copy_dval(mc.mtx, b);
            if (copy == nullptr) return method_no_memory(__LINE__);
            dval r = binary_cell(mc.mtx, copy);
            return method_finish(&mc, 1, &r);
        }
        case BM_BIN2HEX: {
            dstr* hex = bnry_to_hex(mc.mtx, nullptr, recv);
            if (hex == nullptr) return method_no_memory(__LINE__);
            dval r = string_cell(mc.mtx, hex);
            return method_finish_made(&mc, 0, &r);
        }
        case BM_SLICE: {
            int32_t start = method_int_arg(x, 1, 2);
            // A negative start is taken as the beginning.
            if (start < 0) start = 0;
            bnry* part = bnry_substr(mc.mtx, b, start, method_int_arg(x, 2, 2));
            if (part == nullptr) return method_no_memory(__LINE__);
            dval r = binary_cell(mc.mtx, part);
            return method_finish_made(&mc, 2, &r);
        }
        default:
            return method_unknown(mc.number, BT_BINARY);
    }
}

// ---- generic --------------------------------------------------------------------------------------
int exec_op_generic(xcon* x) {
    // Does its own start instead of calling method_begin, which would insist on one base type,
    // while this method accepts a receiver of any. The number is not looked at, because
    // "base_type" is the only record in this family. There are no arguments to pop.
    VRK_NONNIL_AT(kSrc, x);
    opdesc od;
    if (!exec_inst_operand(&od, x, x->pc, 0, 0)) return 0;
    const MTXID mtx = exec_xcon_mtx(x);
    if (mtx == MTXID_BAD) {
        if (estack_top_id(0) != 4310) return method_no_memory(__LINE__);
        return 0;
    }
    const char* type = dval_type_text(od.dval);
    dstr* s = dstr_create(mtx, type, 0);
    if (s == nullptr) return method_no_memory(__LINE__);
    dval r = string_cell(mtx, s);
    // Push and pc step stand in for method_finish; as there, the pc moves only after the push has
    // worked.
    if (!xstk_push(x->stack, &r, 1)) return 0;
    ++x->pc;
    return 1;
}

// ---- families without a dispatcher ------------------------------------------------------------
int exec_op_unknown_method(xcon* x) {
    VRK_NONNIL_AT(kSrc, x);
    // Works back from the family to a receiver type, just for the error text. Neither operand nor
    // arguments are touched, and the result is always 0. A family not listed is reported with
    // BT_BAD.
    int bt = BT_BAD;
    switch (inst_family_of(x->pc)) {
        case OPC_COLL: bt = BT_COLLECTOR; break;
        case OPC_CONN: bt = BT_CONNECTOR; break;
        case OPC_PROC: bt = BT_PROCESSOR; break;
        case OPC_PROD: bt = BT_PRODUCT; break;
        case OPC_CV: bt = BT_CV; break;
        case OPC_BSITE: bt = BT_BSITE; break;
        default: break;
    }
    return method_unknown(inst_count_of(x->pc), bt);
}

void exec_install_method_handlers() {
    // A second call must change nothing: it would put exec_op_unknown_method back over dispatchers
    // that the object model has installed in the meantime.
    if (g_installed) return;
    g_installed = true;
    exec_set_family_handler(OPC_STRING, exec_op_string);
    // The P form shares its handler with the plain form, since method_is_p_form tells them apart
    // during the call. Registering only one of the two would leave the other without a handler
    // from here.
    exec_set_family_handler(OPC_PSTRING, exec_op_string);
    exec_set_family_handler(OPC_BINARY, exec_op_binary_methods);
    exec_set_family_handler(OPC_PBINARY, exec_op_binary_methods);
    exec_set_family_handler(OPC_GENERIC, exec_op_generic);
    exec_set_family_handler(OPC_ARRAY, exec_op_array);
    exec_set_family_handler(OPC_PARRAY, exec_op_array);
    exec_set_family_handler(OPC_TABLE, exec_op_table);
    exec_set_family_handler(OPC_PTABLE, exec_op_table);
    // Object-version and binding-site methods belong to the object model, which installs its own
    // dispatchers over these when it starts; the other object families never have one here.
    for (int family : {OPC_CV, OPC_BSITE, OPC_COLL, OPC_CONN, OPC_PROC, OPC_PROD})
        exec_set_family_handler(family, exec_op_unknown_method);
    // Lets the executor ask by type and method name whether a method exists, without knowing the
    // table.
    exec_set_method_lookup(method_known);
}

namespace testhooks {
// Clears only the flag and leaves the handlers in place. The next installation then sets all of
// them again, including exec_op_unknown_method for the object families, so the object model's own
// dispatchers must be installed after it.
void methods_reset() { g_installed = false; }
}  // namespace testhooks
