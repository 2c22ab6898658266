/*
 * Turns assembler text into an object image held in memory, and prints such images. run feeds the
 * text line by line to statement, which strips comments and labels and passes the rest to
 * directive or instruction; these append records, cells and instruction words to one segment per
 * kind. Names, types, constants, links and module symbols are looked up in maps first, so a
 * repeated one reuses its record. Label and function operands are noted as fixups and patched once
 * the whole text has been read. Errors are collected instead of ending the work, and a single one
 * means that no image is returned.
 */
#include "assembler.h"

#include <strings.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "runtime/oseg.h"
#include "runtime/value/decl.h"
#include "runtime/value/dval.h"
#include "tav/methods.h"
#include "tav/obj/inst.h"
#include "tav/obj/orec.h"

namespace {

// ---- count-byte names ------------------------------------------------------------------------------
struct method_name {
    const char* name;
    int number;
};
// The entry with the null name ends the table; find_method stops on it, so new conditions go
// before it.
const method_name kJumpConds[] = {{"always", JC_ALWAYS},       {"true", JC_TRUE},   {"false", JC_FALSE},
                                  {"true_keep", JC_TRUE_KEEP}, {"false_keep", JC_FALSE_KEEP},
                                  {"eq", JC_EQ},               {"loop", JC_LOOP},   {"ne", JC_NE},
                                  {nullptr, 0}};

// Linear search by exact name. A null table or an unknown name gives -1, which instruction reports
// as an unknown suffix.
int find_method(const method_name* table, const std::string& name) {
    for (const method_name* m = table; m != nullptr && m->name != nullptr; ++m) {
        if (name == m->name) return m->number;
    }
    return -1;
}

// The engine's method table lists each method under the family that pushes its result; the P forms
// call the same methods.
int result_form(int family) {
    switch (family) {
        case OPC_PSTRING: return OPC_STRING;
        case OPC_PARRAY: return OPC_ARRAY;
        case OPC_PTABLE: return OPC_TABLE;
        case OPC_PBINARY: return OPC_BINARY;
        default: return family;
    }
}

// Method number of a method (or float function) name for an instruction family, from the engine's
// method table, so that listings and the executor agree on every number; -1 when unknown.
int method_number(int family, const std::string& name) {
    // A row must match both the family and the name, because the same method name may stand under
    // several families. For OPC_PARRAY the rows of OPC_ARRAY are searched.
    const int form = result_form(family);
    for (const method_record* r = method_table; r->name != nullptr; ++r) {
        if (r->family == form && name == r->name) return r->number;
    }
    return -1;
}

// "record" and "composite" are answered here, before the engine's lookup. A lookup result of zero
// or less becomes -1, so callers only test for a negative number.
int base_type_by_name(const std::string& n) {
    if (n == "record" || n == "composite") return BT_COMP;
    const int bt = decl_bt_lookup(n.c_str());
    return bt > 0 ? bt : -1;
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// Accepts a letter or underscore followed by letters, digits and underscores; the empty string is
// refused. The casts to unsigned char are needed because the ctype functions are undefined for
// negative char values.
bool is_ident(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return true;
}

// Position of `what` outside double-quoted text, or npos.
size_t find_unquoted(const std::string& s, const std::string& what, size_t from = 0) {
    // The scan takes `from` to lie outside quotes, so a caller that resumes a search must do so
    // from an unquoted position.
    bool q = false;
    for (size_t i = from; i < s.size(); ++i) {
        // Inside quotes a backslash takes the next character with it, so \" does not end the
        // quoted text. Outside quotes a backslash is an ordinary character.
        if (s[i] == '\\' && q) {
            ++i;
            continue;
        }
        if (s[i] == '"') q = !q;
        if (!q && s.compare(i, what.size(), what) == 0) return i;
    }
    return std::string::npos;
}

// Base 0 lets the text choose its radix: "0x10" is 16, "010" is 8 and "10" is 10. The whole string
// has to be consumed, so "12a" fails. errno is cleared first because strtoll sets it on overflow
// but never resets it.
bool parse_int(const std::string& s, int64_t* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0') return false;
    *out = v;
    return true;
}

// Takes the signed and the unsigned 32-bit range together, so "-1" and "0xffffffff" both give the
// word 0xffffffff. Values outside -2147483648 to 4294967295 are refused, not cut.
bool parse_word(const std::string& s, uint32_t* out) {
    int64_t v = 0;
    if (!parse_int(s, &v) || v < INT32_MIN || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A parsed type. A generic type is kept as BT_VOID with the generic flag set, so code that needs
// BT_GENERIC has to test the flag first.
struct type_desc {
    int bt = BT_BAD;
    bool generic = false;
    std::vector<type_desc> sub;  // array: element; table: key, value; record: members
    // The normalised spelling, or the alias name for a type from .type. It is the key under which
    // prototype and type_spec share their records, so two types that differ must not have the same
    // text.
    std::string text;
    bool named = false;          // declared with .type
};

// What an @NAME operand stands for: a value cell of this module or a link to data of another one.
// The reference goes into the instruction unchanged in both cases.
struct global_sym {
    enum kind_t { cell, link } kind = cell;
    oseg_ref ref = -1;
};

// An operand whose target may still lie ahead in the text. The function is kept as an index and
// not as a pointer, because funcs_ moves its elements when it grows.
struct fixup {
    int32_t inst;      // index of the instruction to patch
    std::string name;  // label or function
    int func;          // function the instruction belongs to
    int line;
};

// What is known of one function while its text is read. It stays in funcs_ after .endfunc, since
// the fixups need its labels at the end.
struct function_state {
    std::string name;
    int32_t fsym_index = -1;
    int32_t first_inst = -1;
    // Parameters have negative offsets and locals count up from 0, in the order of their
    // declaration.
    std::vector<std::pair<std::string, int32_t>> frame;  // name -> FRM offset
    std::vector<type_desc> local_types;
    std::map<std::string, int32_t> labels;
    bool prologue_done = false;
};

// Holds the state of one assembly. The segments do not exist until ensure_module has succeeded, so
// nothing may be appended before that; statement sees to this order.
class assembler {
public:
    assembler(MTXID mtx, std::string source, const char* default_module)
        : mtx_(mtx), source_(std::move(source)), default_module_(default_module ? default_module : "") {}

    oimg* run(const std::string& text, std::string* errors);

private:
    // ---- reporting --------------------------------------------------------------------------------
    void error(const std::string& msg) {
        // Records the message and lets the caller go on, so that one pass can report several
        // mistakes. failed_ is never reset, and run withholds the image because of it. Code after
        // an error may therefore carry on with a reference of -1.
        errors_ += source_ + ":" + std::to_string(line_) + ": " + msg + "\n";
        failed_ = true;
    }

    // ---- segments -----------------------------------------------------------------------------------
    bool ensure_module(const std::string& name) {
        // The first successful call fixes the module name; later calls return here whatever name
        // they pass.
        if (started_) return true;
        if (name.empty()) {
            // Each statement without a module comes back here, so the message is given once only.
            if (!no_module_reported_) error("no .module before the first statement");
            no_module_reported_ = true;
            return false;
        }
        module_ = name;
        for (int k = OSID_MIN; k <= OSID_MAX; ++k) {
            // The names segment has elements of one byte, which makes an element index in it a
            // byte offset.
            seg_[k] = oseg_create(mtx_, k, k == OSID_NAMES ? 1 : oseg_memory_elmtsize(k));
        }
        // This lone -1 entry serves as the empty list wherever a record needs a list but has
        // nothing to put in it. It has to exist before the module symbol, which refers to it.
        terminator_ = append(OSID_ILST, ilst_make(-1));
        append(OSID_MSYM, msym_make(name_ref(name), terminator_, terminator_, terminator_, terminator_));
        // The module's own symbol is the first record of the new MSYM segment, hence index 0.
        // Entering it in msyms_ lets a link that names this module reuse it.
        msyms_[name] = oseg_make_ref(OSID_MSYM, 0);
        started_ = true;
        return true;
    }

    // Returns the reference of the new record, or -1 with an error when the segment takes no more.
    oseg_ref append(int segid, const void* rec) {
        const oseg_ref r = oseg_append(seg_[segid], rec, 1);
        if (r == -1) error(std::string("segment ") + std::to_string(segid) + " is full");
        return r;
    }

    // Interns a text and returns the reference of its first byte. With an empty segment "main"
    // gets offset 0 and takes 5 bytes with its NUL, so the next new name gets offset 5.
    oseg_ref name_ref(const std::string& text) {
        auto it = names_.find(text);
        if (it != names_.end()) return it->second;
        oseg* n = seg_[OSID_NAMES];
        // The sum is made in 64 bits so that a very long text cannot overflow it. Checking before
        // the append keeps a name from being entered whose bytes do not all lie within the reach
        // of a reference.
        if (n->numused + static_cast<int64_t>(text.size()) + 1 > OSEGINX_MAX) {
            error("names segment is full");
            return -1;
        }
        const oseg_ref r = oseg_make_ref(OSID_NAMES, n->numused);
        oseg_append(n, text.c_str(), static_cast<int>(text.size() + 1));
        names_[text] = r;
        return r;
    }

    oseg_ref add_cell(uint32_t tag, int32_t owner, uint32_t payload) {
        dval d{};
        d.tag = tag;
        d.owner = owner;
        dval_set_word(&d, payload);
        return append(OSID_DVAL, &d);
    }

    // The low 16 bits of a reference are the element's index in its segment. Cells marked
    // DVAL_TAG_SINX carry this bare index as their payload.
    static uint32_t index_of(oseg_ref r) { return static_cast<uint32_t>(r) & 0xffffu; }

    // ---- types --------------------------------------------------------------------------------------
    bool parse_type(const std::string& text, type_desc* out) {
        const std::string t = trim(text);
        // The 9 characters of "array of " are cut off and the rest is parsed as a type of its own,
        // so "array of array of integer" nests. The text is rebuilt from the element's text, which
        // evens out differences in spacing.
        if (t.compare(0, 9, "array of ") == 0) {
            type_desc e;
            if (!parse_type(t.substr(9), &e)) return false;
            *out = type_desc{BT_ARRAY, false, {e}, "array of " + e.text, false};
            return true;
        }
        if (t.compare(0, 6, "table ") == 0) {
            // The split is at the first arrow. "table integer -> table string -> float" therefore
            // has an integer key and a table as its value, while a table written out in the key
            // position fails for want of its own arrow.
            const size_t arrow = t.find("->");
            if (arrow == std::string::npos) {
                error("table type needs \"->\": " + t);
                return false;
            }
            type_desc k, v;
            if (!parse_type(t.substr(6, arrow - 6), &k) || !parse_type(t.substr(arrow + 2), &v)) return false;
            *out = type_desc{BT_TABLE, false, {k, v}, "table " + k.text + " -> " + v.text, false};
            return true;
        }
        // The brace is required here so that an alias whose name merely begins with "record" still
        // reaches the alias lookup below.
        if (t.compare(0, 6, "record") == 0 && t.find('{') != std::string::npos) {
            const size_t open = t.find('{');
            const size_t close = t.rfind('}');
            if (close == std::string::npos || close < open) {
                error("record type needs \"{ ... }\": " + t);
                return false;
            }
            type_desc r{BT_COMP, false, {}, "record {", false};
            std::stringstream ss(t.substr(open + 1, close - open - 1));
            std::string part;
            while (std::getline(ss, part, ',')) {
                type_desc m;
                if (!parse_type(part, &m)) return false;
                // Tested on the parsed member and not on its text, because a record can also come
                // in through an alias.
                if (m.bt == BT_COMP) {
                    error("records inside records are not supported");
                    return false;
                }
                r.text += (r.sub.empty() ? " " : ", ") + m.text;
                r.sub.push_back(m);
            }
            r.text += " }";
            *out = r;
            return true;
        }
        // Aliases are tried before the base types, so an alias that bears the name of a base type
        // hides it from there on.
        auto alias = aliases_.find(t);
        if (alias != aliases_.end()) {
            *out = alias->second;
            return true;
        }
        const int bt = base_type_by_name(t);
        // Array, table and record are refused as bare words, since they mean nothing here without
        // their element types; pointers cannot be declared at all.
        if (bt < 0 || bt == BT_POINTER || bt == BT_COMP || bt == BT_ARRAY || bt == BT_TABLE) {
            error("unknown type: " + t);
            return false;
        }
        *out = type_desc{bt == BT_GENERIC ? BT_VOID : bt, bt == BT_GENERIC, {}, t, false};
        return true;
    }

    // The tag of a value that has not been set: the type and, if need be, the generic flag.
    // Callers add DVAL_TAG_INIT when the cell holds a value.
    static uint32_t nil_tag(const type_desc& t) {
        uint32_t tag = static_cast<uint32_t>(t.bt) << DVAL_BT_SHIFT;
        if (t.generic) tag |= DVAL_TAG_GENERIC;
        return tag;
    }

    // Appends the cells of a typed nil value (a record takes several); the reference of the first.
    oseg_ref emit_nil(const type_desc& t) {
        switch (t.bt) {
            case BT_ARRAY: {
                // The element prototype comes first because the array cell carries its index as
                // payload.
                const oseg_ref e = prototype(t.sub[0]);
                return add_cell(nil_tag(t) | DVAL_TAG_SINX, MTXID_BAD, index_of(e));
            }
            case BT_TABLE: {
                const oseg_ref pair = key_value_pair(t);
                return add_cell(nil_tag(t) | DVAL_TAG_SINX, MTXID_BAD, index_of(pair));
            }
            case BT_COMP: {
                // The head, the count cell and the members lie together: the members' own
                // prototypes are emitted first, before the head.
                std::vector<dval> members;
                for (const type_desc& m : t.sub) members.push_back(single_cell(m));
                // The payload 1 of the head is relative and points to the count cell right after
                // it. The count is the number of members plus one: a record of two members gives
                // the head, a count of 3 and two member cells, four cells in all. The offsets of
                // .local and the block built in prologue rely on the same layout.
                const oseg_ref head = add_cell(nil_tag(t) | DVAL_TAG_RELP | DVAL_TAG_INIT, MTXID_BAD, 1);
                add_cell((BT_INTEGER << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,
                         static_cast<uint32_t>(t.sub.size() + 1));
                for (const dval& d : members) append(OSID_DVAL, &d);
                return head;
            }
            default:
                return add_cell(nil_tag(t), MTXID_BAD, 0);
        }
    }

    // One cell of a non-record type, its referenced prototypes emitted first.
    dval single_cell(const type_desc& t) {
        // Builds the cell without appending it, so that callers can place several side by side. A
        // record does not fit into one cell; callers refuse records or lay them out themselves
        // before they come here.
        dval d{};
        d.owner = MTXID_BAD;
        d.tag = nil_tag(t);
        if (t.bt == BT_ARRAY) {
            d.tag |= DVAL_TAG_SINX;
            dval_set_word(&d, index_of(prototype(t.sub[0])));
        } else if (t.bt == BT_TABLE) {
            d.tag |= DVAL_TAG_SINX;
            dval_set_word(&d, index_of(key_value_pair(t)));
        }
        return d;
    }

    // Returns the reference of the key cell; the value cell is the one right after it, and a table
    // cell stores only the key's index.
    oseg_ref key_value_pair(const type_desc& t) {
        if (t.sub[0].bt == BT_COMP || t.sub[1].bt == BT_COMP) {
            error("records as table keys or values are not supported");
            return -1;
        }
        // Both cells are built before either is appended. Building one may append prototypes of
        // its own, and these would otherwise come between key and value.
        const dval k = single_cell(t.sub[0]);
        const dval v = single_cell(t.sub[1]);
        const oseg_ref r = append(OSID_DVAL, &k);
        append(OSID_DVAL, &v);
        return r;
    }

    // The shared prototype cell of a type.
    oseg_ref prototype(const type_desc& t) {
        // One prototype per type text. It is entered only after emit_nil has returned, which may
        // have appended the prototypes of the parts on the way.
        auto it = protos_.find(t.text);
        if (it != protos_.end()) return it->second;
        const oseg_ref r = emit_nil(t);
        protos_[t.text] = r;
        return r;
    }

    oseg_ref type_spec(const type_desc& t) {
        auto it = tspcs_.find(t.text);
        if (it != tspcs_.end()) return it->second;
        const oseg_ref proto = prototype(t);
        // Only a plain base type counts as built in. "integer" gives 1, while "array of integer"
        // and an alias of integer both give 0.
        const int builtin = (t.sub.empty() && !t.named) ? 1 : 0;
        const oseg_ref r = append(OSID_TSPC, tspc_make(builtin, name_ref(t.text), terminator_, proto));
        tspcs_[t.text] = r;
        return r;
    }

    // ---- links --------------------------------------------------------------------------------------
    oseg_ref module_sym(const std::string& mod) {
        auto it = msyms_.find(mod);
        if (it != msyms_.end()) return it->second;
        const oseg_ref r =
            append(OSID_MSYM, msym_make(name_ref(mod), terminator_, terminator_, terminator_, terminator_));
        msyms_[mod] = r;
        return r;
    }

    oseg_ref link_to(int32_t kind, const std::string& mod, const std::string& name) {
        // The kind is part of the key, so a function reached by both a plain and a remote call
        // gets two links. Repeated operands with the same kind and target share one.
        const std::string key = std::to_string(kind) + ":" + mod + ":" + name;
        auto it = links_.find(key);
        if (it != links_.end()) return it->second;
        oseg_ref msym = -1, lsym = -1;
        switch (kind) {
            case LT_DATA:
                msym = module_sym(mod);
                lsym = append(OSID_DSYM, dsym_make(FLV_EXT, name_ref(name), -1, -1));
                break;
            case LT_FUNC:
            case LT_RFUNC: {
                msym = module_sym(mod);
                // LT_FUNC and LT_RFUNC share the external function symbol, which is kept under
                // module and name without the kind.
                const std::string fkey = mod + ":" + name;
                auto f = ext_fsyms_.find(fkey);
                if (f == ext_fsyms_.end()) {
                    lsym = append(OSID_FSYM, fsym_make(FLV_EXT, name_ref(name), -1, -1, terminator_, terminator_));
                    ext_fsyms_[fkey] = lsym;
                } else {
                    lsym = f->second;
                }
                break;
            }
            case LT_CFUNC:
                // A C function has no symbol records: both halves of the link refer directly to
                // the names segment.
                msym = name_ref(mod);
                lsym = name_ref(name);
                break;
            default: break;
        }
        const oseg_ref r = append(OSID_LINK, link_make(kind, msym, lsym));
        links_[key] = r;
        return r;
    }

    // ---- constants ------------------------------------------------------------------------------------
    bool parse_string_literal(const std::string& s, std::string* out) {
        // Text that is not quoted returns false without a message and leaves that to the caller; a
        // bad escape or a NUL is reported here as well. The output is written only on success.
        if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
        std::string r;
        for (size_t i = 1; i + 1 < s.size(); ++i) {
            char c = s[i];
            // The second test keeps the closing quote out of an escape: a backslash that stands
            // directly before it is taken as a plain character.
            if (c == '\\' && i + 2 < s.size()) {
                const char e = s[++i];
                switch (e) {
                    case 'n': c = '\n'; break;
                    case 't': c = '\t'; break;
                    case 'r': c = '\r'; break;
                    case '0': c = '\0'; break;
                    case 'x': {
                        // Exactly two hex digits, both before the closing quote: a shorter escape
                        // must not swallow the character after it.
                        if (i + 3 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
                            !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                            error("\\x needs two hex digits: " + s);
                            return false;
                        }
                        c = static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                        i += 2;
                        break;
                    }
                    default: c = e; break;
                }
            }
            // Tested after decoding, so that \0, \x00 and a raw NUL are all caught. Names are
            // stored with a terminating NUL, and one in the middle would cut the constant short
            // for its readers.
            if (c == '\0') {
                error("a NUL cannot be part of a string constant");
                return false;
            }
            r += c;
        }
        *out = r;
        return true;
    }

    // Equal literals share one cell, whose payload is the index of the text in the names segment.
    oseg_ref string_constant(const std::string& text) {
        auto it = strings_.find(text);
        if (it != strings_.end()) return it->second;
        const oseg_ref n = name_ref(text);
        const oseg_ref r = add_cell((BT_STRING << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_SINX, MTXID_BAD, index_of(n));
        strings_[text] = r;
        return r;
    }

    // Scalar value text as a 32-bit payload of base type bt.
    bool scalar_payload(const std::string& v, int bt, uint32_t* out) {
        // A float travels as its bit pattern: "1.0" becomes the word 0x3f800000.
        if (bt == BT_FLOAT) {
            char* end = nullptr;
            const float f = std::strtof(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0') {
                error("bad float: " + v);
                return false;
            }
            *out = std::bit_cast<uint32_t>(f);
            return true;
        }
        // The two words are accepted for booleans only; any other text, also for a boolean, has to
        // be a number that parse_word takes.
        if (bt == BT_BOOLEAN && (v == "true" || v == "false")) {
            *out = v == "true" ? 1 : 0;
            return true;
        }
        if (!parse_word(v, out)) {
            error("bad number: " + v);
            return false;
        }
        return true;
    }

    // ---- statements ---------------------------------------------------------------------------------------
    void statement(std::string line);
    void directive(const std::string& word, const std::string& rest);
    void instruction(const std::string& head, std::string rest);
    void begin_function(const std::string& rest);
    void end_function();
    int32_t emit(uint32_t word, int32_t operand);
    void prologue();
    bool operand(int family, const std::string& text, uint32_t* mode_byte, int* low, int32_t* value, int32_t at);

    MTXID mtx_;
    std::string source_;
    std::string default_module_;
    std::string module_;
    bool started_ = false;
    bool no_module_reported_ = false;
    bool failed_ = false;
    // The line that error reports. run sets it back to a fixup's own line while it resolves them.
    int line_ = 0;
    std::string errors_;
    oseg* seg_[OIMG_NSEGS] = {};
    oseg_ref terminator_ = -1;
    std::map<std::string, oseg_ref> names_, protos_, tspcs_, msyms_, links_, ext_fsyms_, strings_;
    std::map<std::string, type_desc> aliases_;
    std::map<std::string, global_sym> globals_;
    std::map<std::string, int32_t> functions_;  // name -> first instruction index
    std::vector<function_state> funcs_;
    // Points into funcs_, whose growth would make it dangle. begin_function refuses to add an
    // element while it is set, and end_function clears it.
    function_state* cur_ = nullptr;
    std::vector<fixup> fixups_;
    oseg_ref file_ = -1;
    // The line from the last .line, or -1 when there is none. The next emitted instruction uses it
    // up.
    int pending_line_ = -1;
};

oimg* assembler::run(const std::string& text, std::string* errors) {
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) {
        ++line_;
        statement(l);
    }
    ++line_;
    // Text without any statement still yields an image when there is a default module name, and an
    // error when there is none. This has to come before the segments are used below.
    if (!started_ && !failed_) ensure_module(default_module_);
    if (cur_ != nullptr) error("missing .endfunc for " + cur_->name);
    for (const fixup& f : fixups_) {
        // An instruction past the last element reference was not stored: "is full" said so.
        if (f.inst > OSEGINX_MAX) continue;
        line_ = f.line;
        inst* i = static_cast<inst*>(oseg_get_elem(seg_[OSID_INST], oseg_make_ref(OSID_INST, f.inst)));
        const function_state& fn = funcs_[static_cast<size_t>(f.func)];
        // Labels of the instruction's own function are tried first, so a label hides a function of
        // the same name.
        auto lab = fn.labels.find(f.name);
        if (lab != fn.labels.end()) {
            // Bits 8 to 15 of the word are the mode byte. It was set to a segment operand when the
            // fixup was made and becomes relative now that the name is known to be a label. The
            // distance counts from the jump itself: an instruction at 10 with its label at 7 gets
            // -3.
            i->word = (i->word & ~(0xffu << 8)) | (inst_mode_byte_of(AMT_RELATIVE, 0) << 8);
            i->operand = lab->second - f.inst;
            continue;
        }
        auto fun = functions_.find(f.name);
        // Only the local call families may name a function; in any other instruction a name that
        // is no label falls through to the error.
        if (fun != functions_.end() && (inst_word_family(i->word) == OPC_FCALL || inst_word_family(i->word) == OPC_PFCALL)) {
            // A function begun past the last element reference has none; "is full" said so.
            if (fun->second <= OSEGINX_MAX) i->operand = oseg_make_ref(OSID_INST, fun->second);
            continue;
        }
        error("unknown label or function: " + f.name);
    }
    if (failed_) {
        if (errors != nullptr) *errors += errors_;
        return nullptr;
    }
    oimg* img = oimg_create(mtx_, module_.c_str());
    for (int k = OSID_MIN; k <= OSID_MAX; ++k) oimg_add_seg(img, seg_[k]);
    return img;
}

void assembler::statement(std::string text) {
    // The comment is cut off before anything else is looked at. The search skips quoted text, so a
    // string constant may contain a semicolon.
    const size_t semi = find_unquoted(text, ";");
    if (semi != std::string::npos) text.resize(semi);
    text = trim(text);
    if (text.empty()) return;
    // A label: "name:" alone or before an instruction.
    size_t sp = 0;
    while (sp < text.size() && !std::isspace(static_cast<unsigned char>(text[sp]))) ++sp;
    std::string head = text.substr(0, sp);
    if (head.size() > 1 && head.back() == ':' && is_ident(head.substr(0, head.size() - 1))) {
        if (cur_ == nullptr) {
            error("label outside a function: " + head);
            return;
        }
        // The prologue has to run before the label's position is taken. Otherwise a label at the
        // top of a function would stand on the instruction that pushes the locals, and a jump to
        // it would push them again.
        prologue();
        const std::string name = head.substr(0, head.size() - 1);
        if (cur_->labels.count(name)) error("label defined twice: " + name);
        // The index of the instruction that comes next. A label just before .endfunc thus lies one
        // past the function's last instruction.
        cur_->labels[name] = seg_[OSID_INST]->numused;
        text = trim(text.substr(sp));
        if (text.empty()) return;
        sp = 0;
        while (sp < text.size() && !std::isspace(static_cast<unsigned char>(text[sp]))) ++sp;
        head = text.substr(0, sp);
    }
    const std::string rest = trim(text.substr(sp));
    if (head == ".module") {
        if (started_) {
            error(".module after the module began");
            return;
        }
        // A name that is not an identifier is still accepted when it contains a colon.
        if (!is_ident(rest) && rest.find(':') == std::string::npos) {
            error("bad module name: " + rest);
            return;
        }
        ensure_module(rest);
        return;
    }
    // Any statement other than .module opens the default module if none is open yet, and .module
    // is refused from then on.
    if (!ensure_module(default_module_)) return;
    if (head[0] == '.') {
        directive(head, rest);
    } else {
        instruction(head, rest);
    }
}

void assembler::directive(const std::string& word, const std::string& rest) {
    if (word == ".file") {
        std::string f;
        if (!parse_string_literal(rest, &f)) {
            error(".file needs a quoted name");
            return;
        }
        file_ = name_ref(f);
    } else if (word == ".line") {
        int64_t n = 0;
        if (!parse_int(rest, &n) || n < 0 || n > INT32_MAX) {
            error("bad line number: " + rest);
            return;
        }
        // Nothing is written yet: the source reference needs an instruction index, which emit
        // knows. A second .line before the next instruction replaces the first.
        pending_line_ = static_cast<int>(n);
    } else if (word == ".type") {
        const size_t eq = rest.find('=');
        const std::string name = trim(rest.substr(0, eq));
        type_desc t;
        if (eq == std::string::npos || !is_ident(name) || !parse_type(rest.substr(eq + 1), &t)) {
            if (!failed_) error(".type needs NAME = TYPE");
            return;
        }
        // The alias gets its name as its text and so has a type spec and a prototype of its own,
        // apart from those of the type it was made from.
        type_desc named = t;
        named.text = name;
        named.named = true;
        aliases_[name] = named;
        append(OSID_TSYM, tsym_make(FLV_GLOB | FLV_PUBLIC, name_ref(name), type_spec(named)));
    } else if (word == ".global") {
        std::string r = rest;
        int32_t vis = FLV_PUBLIC;
        if (r.compare(0, 8, "private ") == 0) {
            vis = FLV_PRIVATE;
            r = trim(r.substr(8));
        }
        const size_t colon = r.find(':');
        if (colon == std::string::npos) {
            error(".global needs NAME : TYPE");
            return;
        }
        const std::string name = trim(r.substr(0, colon));
        std::string tail = r.substr(colon + 1);
        std::string init;
        // Only an equals sign outside quotes begins the value, so a string value may contain one.
        const size_t eq = find_unquoted(tail, "=");
        if (eq != std::string::npos) {
            init = trim(tail.substr(eq + 1));
            tail = tail.substr(0, eq);
        }
        type_desc t;
        if (!is_ident(name)) {
            error("bad global name: " + name);
            return;
        }
        if (!parse_type(tail, &t)) return;
        if (globals_.count(name)) {
            error("global defined twice: " + name);
            return;
        }
        oseg_ref cell = -1;
        // No value, or nothing but blanks after the equals sign, gives a nil cell of the declared
        // type.
        if (init.empty()) {
            cell = emit_nil(t);
        } else if (t.bt == BT_STRING && !t.generic) {
            std::string s;
            if (!parse_string_literal(init, &s)) {
                error("string global needs a quoted value");
                return;
            }
            // The global gets a new cell instead of the shared one from string_constant; otherwise
            // a global and a literal with equal text would be one and the same cell. Only the text
            // in the names segment is shared.
            cell = add_cell((BT_STRING << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_SINX, MTXID_BAD,
                            index_of(name_ref(s)));
        } else if (is_scalar(t.bt) && !t.generic) {
            uint32_t v = 0;
            if (!scalar_payload(init, t.bt, &v)) return;
            cell = add_cell(nil_tag(t) | DVAL_TAG_INIT, MTXID_BAD, v);
        } else {
            error("only scalar and string globals take a value");
            return;
        }
        const oseg_ref spec = type_spec(t);
        append(OSID_DSYM, dsym_make(FLV_GLOB | vis | FLV_VAR, name_ref(name), spec, cell));
        globals_[name] = global_sym{global_sym::cell, cell};
    } else if (word == ".extern") {
        // .extern data MOD:NAME [as ALIAS]
        std::stringstream ss(rest);
        std::string what, target, as, alias;
        ss >> what >> target >> as >> alias;
        const size_t colon = target.find(':');
        if (what != "data" || colon == std::string::npos || (!as.empty() && (as != "as" || alias.empty()))) {
            error(".extern needs: data MOD:NAME [as ALIAS]");
            return;
        }
        const std::string mod = target.substr(0, colon);
        const std::string name = target.substr(colon + 1);
        if (alias.empty()) alias = name;
        // From here on @ALIAS yields the link's reference, just as it yields a cell's for .global.
        // Without an alias the plain name is used, without its module.
        globals_[alias] = global_sym{global_sym::link, link_to(LT_DATA, mod, name)};
    } else if (word == ".func") {
        begin_function(rest);
    } else if (word == ".local") {
        // The first instruction or label runs the prologue, which pushes the block of locals, so a
        // later .local would have no cells in it.
        if (cur_ == nullptr || cur_->prologue_done) {
            error(".local belongs before a function's first instruction");
            return;
        }
        const size_t colon = rest.find(':');
        const std::string name = trim(rest.substr(0, colon));
        type_desc t;
        if (colon == std::string::npos || !is_ident(name)) {
            error(".local needs NAME : TYPE");
            return;
        }
        if (!parse_type(rest.substr(colon + 1), &t)) return;
        int32_t offset = 0;
        // A record takes its members plus the head and the count cell, anything else one cell.
        // After an integer and a record of two members the next local lies at 1 + 4 = 5.
        for (const type_desc& lt : cur_->local_types) offset += lt.bt == BT_COMP ? static_cast<int32_t>(lt.sub.size()) + 2 : 1;
        cur_->frame.emplace_back(name, offset);
        cur_->local_types.push_back(t);
    } else if (word == ".endfunc") {
        end_function();
    } else if (word == ".inst") {
        if (cur_ == nullptr) {
            error(".inst outside a function");
            return;
        }
        std::stringstream ss(rest);
        std::string f, c, m, lo, op;
        ss >> f >> c >> m >> lo >> op;
        uint32_t fam = 0, cnt = 0, mode = 0, low = 0, val = 0;
        // The raw form of an instruction: the family may be a name or a number, and the fields go
        // into the word without a check that they suit the family. Everything is parsed before the
        // prologue runs, so a bad field emits nothing.
        const int byname = inst_family_by_name(f.c_str());
        if (byname >= 0) {
            fam = static_cast<uint32_t>(byname);
        } else if (!parse_word(f, &fam)) {
            error("bad family: " + f);
            return;
        }
        if (!parse_word(c, &cnt) || !parse_word(m, &mode) || !parse_word(lo, &low) || !parse_word(op, &val)) {
            error(".inst needs OPC COUNT MODEBYTE LOWBYTE OPERAND");
            return;
        }
        prologue();
        emit(inst_make_word(static_cast<int>(fam), static_cast<int>(cnt), mode, static_cast<int>(low)),
             static_cast<int32_t>(val));
    } else if (word == ".dval") {
        // .dval TAG OWNER PAYLOAD [as NAME]
        std::stringstream ss(rest);
        std::string t, o, p, as, name;
        ss >> t >> o >> p >> as >> name;
        uint32_t tag = 0, owner = 0, payload = 0;
        if (!parse_word(t, &tag) || !parse_word(o, &owner) || !parse_word(p, &payload) ||
            (!as.empty() && (as != "as" || !is_ident(name)))) {
            error(".dval needs TAG OWNER PAYLOAD [as NAME]");
            return;
        }
        // The three words go into the cell as given. The cell can be reached as @NAME only when a
        // name follows.
        const oseg_ref r = add_cell(tag, static_cast<int32_t>(owner), payload);
        if (!name.empty()) globals_[name] = global_sym{global_sym::cell, r};
    } else {
        error("unknown directive: " + word);
    }
}

void assembler::begin_function(const std::string& text) {
    if (cur_ != nullptr) {
        error("nested .func");
        return;
    }
    std::string r = text;
    int32_t flavor = FLV_GLOB | FLV_PUBLIC;
    // The prefixes may come in either order. Each replaces only its own bits of the flavor, scope
    // or visibility, so one does not undo the other.
    for (;;) {
        if (r.compare(0, 6, "local ") == 0) {
            flavor = (flavor & ~FLV_SCOPE_MASK) | FLV_LOC;
            r = trim(r.substr(6));
        } else if (r.compare(0, 8, "private ") == 0) {
            flavor = (flavor & ~FLV_VIS_MASK) | FLV_PRIVATE;
            r = trim(r.substr(8));
        } else {
            break;
        }
    }
    const size_t open = r.find('(');
    const size_t close = r.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) {
        error(".func needs NAME(PARAMS) [: TYPE]");
        return;
    }
    const std::string name = trim(r.substr(0, open));
    if (!is_ident(name)) {
        error("bad function name: " + name);
        return;
    }
    // functions_ is filled by prologue, which end_function runs at the latest, so every function
    // closed before this one is found here.
    if (functions_.count(name)) {
        error("function defined twice: " + name);
        return;
    }
    type_desc result{BT_VOID, false, {}, "void", false};
    std::string after = trim(r.substr(close + 1));
    if (!after.empty()) {
        if (after[0] != ':' || !parse_type(after.substr(1), &result)) {
            if (!failed_) error("bad result type: " + after);
            return;
        }
    }
    // The function is open from this point on, so after a bad parameter the lines of its body are
    // still taken as belonging to a function and do not each give an error.
    funcs_.emplace_back();
    cur_ = &funcs_.back();
    cur_->name = name;
    std::vector<std::pair<std::string, type_desc>> params;
    std::stringstream ss(r.substr(open + 1, close - open - 1));
    std::string part;
    while (std::getline(ss, part, ',')) {
        if (trim(part).empty()) continue;
        const size_t colon = part.find(':');
        type_desc t;
        const std::string pn = trim(part.substr(0, colon));
        if (colon == std::string::npos || !is_ident(pn)) {
            error("parameter needs NAME : TYPE");
            return;
        }
        if (!parse_type(part.substr(colon + 1), &t)) return;
        params.emplace_back(pn, t);
    }
    const int n = static_cast<int>(params.size());
    std::vector<oseg_ref> dsyms;
    for (int i = 0; i < n; ++i) {
        const oseg_ref spec = type_spec(params[i].second);
        // Parameters are numbered from -n to -1: with three of them the first is at -3 and the
        // last at -1. The symbol and the frame entry have to agree on this.
        dsyms.push_back(append(OSID_DSYM, dsym_make(FLV_FRML | FLV_VAL, name_ref(params[i].first), spec, i - n)));
        cur_->frame.emplace_back(params[i].first, i - n);
    }
    oseg_ref flst = terminator_;
    if (n > 0) {
        // The list is a run of neighbouring entries that ends with -1, and its reference is that
        // of the first entry. The type specs were all made above; here only this list may be
        // appended until the -1 is in place.
        flst = ilst_append(seg_[OSID_ILST], dsyms[0]);
        for (int i = 1; i < n; ++i) ilst_append(seg_[OSID_ILST], dsyms[i]);
        ilst_append(seg_[OSID_ILST], -1);
    }
    const oseg_ref spec = type_spec(result);
    // The first instruction is not known yet and is entered as -1; prologue fills it in through
    // fsym_index.
    const oseg_ref f = append(OSID_FSYM, fsym_make(flavor, name_ref(name), spec, -1, flst, terminator_));
    if (f != -1) cur_->fsym_index = static_cast<int32_t>(index_of(f));
}

void assembler::prologue() {
    // Runs once per function, called by whatever comes first of a label, an instruction, .inst or
    // .endfunc. It fixes where the function starts and pushes its locals.
    if (cur_ == nullptr || cur_->prologue_done) return;
    cur_->prologue_done = true;
    cur_->first_inst = seg_[OSID_INST]->numused;
    functions_[cur_->name] = cur_->first_inst;
    // A function whose parameters were refused has no FSYM; its body is still read for its errors.
    // One that begins past the last element reference cannot be referred to (its instructions
    // report the full segment).
    if (cur_->fsym_index >= 0 && cur_->first_inst <= OSEGINX_MAX) {
        auto* f = static_cast<fsym*>(oseg_get_elem(seg_[OSID_FSYM], oseg_make_ref(OSID_FSYM, cur_->fsym_index)));
        f->inst = oseg_make_ref(OSID_INST, cur_->first_inst);
    }
    if (cur_->local_types.empty()) return;
    // The locals' prototypes lie in one block, pushed by the function's first instruction.
    std::vector<dval> cells;
    // The cells are gathered before any is appended, because single_cell may itself append
    // prototypes and would break up the block. Their order is that of the declarations, which the
    // offsets given out by .local depend on.
    for (const type_desc& t : cur_->local_types) {
        if (t.bt == BT_COMP) {
            dval head{};
            head.tag = nil_tag(t) | DVAL_TAG_RELP | DVAL_TAG_INIT;
            head.owner = MTXID_BAD;
            dval_set_word(&head, 1);
            cells.push_back(head);
            dval count{};
            count.tag = (BT_INTEGER << DVAL_BT_SHIFT) | DVAL_TAG_INIT;
            count.owner = MTXID_BAD;
            dval_set_word(&count, static_cast<uint32_t>(t.sub.size() + 1));
            cells.push_back(count);
            for (const type_desc& m : t.sub) cells.push_back(single_cell(m));
        } else {
            cells.push_back(single_cell(t));
        }
    }
    // The count byte of the push holds the number of cells minus one: one cell gives 0, and 256
    // cells give 255, the largest value a byte takes.
    if (cells.size() > 256) {
        error("too many local cells in " + cur_->name);
        return;
    }
    oseg_ref first = -1;
    for (const dval& d : cells) {
        const oseg_ref r = append(OSID_DVAL, &d);
        if (first == -1) first = r;
    }
    emit(inst_make_word(OPC_FPUSH, static_cast<int>(cells.size()) - 1, inst_mode_byte_of(AMT_SEGMENT, 0), 0), first);
}

void assembler::end_function() {
    if (cur_ == nullptr) {
        error(".endfunc without .func");
        return;
    }
    // A function with locals and no instructions gets its push here. One without locals stays
    // empty and is reported below, unless an earlier error may be the reason for that.
    if (!cur_->prologue_done) prologue();
    if (!failed_ && seg_[OSID_INST]->numused == cur_->first_inst) error("function without instructions: " + cur_->name);
    cur_ = nullptr;
}

int32_t assembler::emit(uint32_t word, int32_t operand) {
    const int32_t at = seg_[OSID_INST]->numused;
    // At most one source reference is made for each .line, and it goes to the next instruction
    // emitted. In a function with locals this may be the push made by prologue and not the first
    // written instruction.
    if (pending_line_ >= 0) {
        // Without a .file directive the source name given to the assembler stands in, and it is
        // kept for later references.
        if (file_ == -1) file_ = name_ref(source_);
        append(OSID_SREF, sref_make(file_, pending_line_, at));
        pending_line_ = -1;
    }
    append(OSID_INST, inst_make(inst_word_family(word), inst_word_count(word), static_cast<int>(inst_word_mode_byte(word)),
                                inst_word_low(word), operand));
    return at;
}

// Parses one operand by stripping the modifiers and then choosing the form by its first character.
// The mode byte, low byte and value are results and count only when it returns true; `at` is the
// index the instruction will have, for use in a fixup.
bool assembler::operand(int family, const std::string& text, uint32_t* mode_byte, int* low, int32_t* value,
                        int32_t at) {
    std::string s = trim(text);
    unsigned mods = 0;
    int offset = 0;
    if (!s.empty() && s[0] == '*') {
        mods |= AMF_IND;
        s = trim(s.substr(1));
    }
    // Immediates and strings keep their text whole; otherwise the ".5" of "#1.5" would be taken
    // for an offset and brackets at the end of a string for an index.
    if (!s.empty() && s[0] != '#' && s[0] != '"') {
        for (;;) {
            // Suffixes come off from the right until none fits. "%r.2[]" first loses "[]", which
            // sets AMF_INX, then ".2", which sets AMF_OFF and the offset 2, and leaves "%r". The
            // longer "[]!" is tested along with its mark before the plain form.
            if (s.size() > 3 && s.compare(s.size() - 3, 3, "[]!") == 0) {
                mods |= AMF_INX | AMF_NP;
                s.resize(s.size() - 3);
            } else if (s.size() > 2 && s.compare(s.size() - 2, 2, "[]") == 0) {
                mods |= AMF_INX;
                s.resize(s.size() - 2);
            } else {
                const size_t dot = s.rfind('.');
                int64_t off = 0;
                if (dot != std::string::npos && dot > 0 && parse_int(s.substr(dot + 1), &off) && off >= 0 && off < 256) {
                    mods |= AMF_OFF;
                    offset = static_cast<int>(off);
                    s.resize(dot);
                } else {
                    break;
                }
            }
        }
    }
    if (s.empty()) {
        error("missing operand");
        return false;
    }
    *low = offset;
    if (s[0] == '#') {
        std::string v = s.substr(1);
        int bt = BT_INTEGER;
        const size_t colon = v.rfind(':');
        if (colon != std::string::npos) {
            bt = base_type_by_name(v.substr(colon + 1));
            v = v.substr(0, colon);
            if (bt < 0 || bt > BT_LAST) {
                error("bad immediate type: " + s);
                return false;
            }
        } else if (v.find_first_of(".eE") != std::string::npos && v.compare(0, 2, "0x") != 0) {
            bt = BT_FLOAT;
        }
        // For an immediate the low byte carries the base type instead of an offset. Nothing is
        // lost by this, since no offset is parsed for this form.
        uint32_t p = 0;
        if (!scalar_payload(v, bt, &p)) return false;
        *mode_byte = inst_mode_byte_of(AMT_IMMEDIATE, mods);
        *low = bt;
        *value = static_cast<int32_t>(p);
        return true;
    }
    if (s[0] == '"') {
        std::string t;
        if (!parse_string_literal(s, &t)) {
            error("bad string: " + s);
            return false;
        }
        *mode_byte = inst_mode_byte_of(AMT_SEGMENT, mods);
        *value = string_constant(t);
        return true;
    }
    if (s[0] == '@') {
        // Looked up at once and without a fixup, so a global has to be declared above its first
        // use.
        auto g = globals_.find(s.substr(1));
        if (g == globals_.end()) {
            error("unknown global: " + s);
            return false;
        }
        *mode_byte = inst_mode_byte_of(AMT_SEGMENT, mods);
        *value = g->second.ref;
        return true;
    }
    if (s[0] == '%') {
        const std::string n = s.substr(1);
        int64_t v = 0;
        // A number is taken as the frame offset itself; a name is looked up among the parameters
        // and locals of the current function.
        if (parse_int(n, &v) && v >= INT32_MIN && v <= INT32_MAX) {
            *value = static_cast<int32_t>(v);
        } else {
            bool found = false;
            if (cur_ != nullptr) {
                // The search runs to the end and the last match stays, so a local hides a
                // parameter of the same name.
                for (const auto& [fname, off] : cur_->frame) {
                    if (fname == n) {
                        *value = off;
                        found = true;
                    }
                }
            }
            if (!found) {
                error("unknown parameter or local: " + s);
                return false;
            }
        }
        *mode_byte = inst_mode_byte_of(AMT_FRAME, mods);
        return true;
    }
    if (s[0] == '$') {
        int64_t v = 0;
        if (!parse_int(s.substr(1), &v) || v < INT32_MIN || v > INT32_MAX) {
            error("bad stack depth: " + s);
            return false;
        }
        *mode_byte = inst_mode_byte_of(AMT_STACK, mods);
        *value = static_cast<int32_t>(v);
        return true;
    }
    const size_t colon = s.find(':');
    if (colon != std::string::npos) {
        const std::string mod = s.substr(0, colon), name = s.substr(colon + 1);
        int32_t kind = -1;
        // The family decides what kind of link is made: the same MODULE:NAME is a function symbol
        // for a local or remote call and a pair of names for a C call. Other families leave the
        // kind at -1 and are refused.
        if (family == OPC_FCALL || family == OPC_PFCALL) kind = LT_FUNC;
        if (family == OPC_RFCALL || family == OPC_PRFCALL) kind = LT_RFUNC;
        if (family == OPC_CCALL || family == OPC_PCCALL) kind = LT_CFUNC;
        if (kind < 0 || mod.empty() || name.empty()) {
            error("MODULE:NAME operands belong to calls: " + s);
            return false;
        }
        *mode_byte = inst_mode_byte_of(AMT_SEGMENT, mods);
        *value = link_to(kind, mod, name);
        return true;
    }
    if (is_ident(s)) {
        if (cur_ == nullptr) {
            error("label outside a function: " + s);
            return false;
        }
        // A label (relative) or a function of this module (its first instruction), resolved at the end.
        fixups_.push_back(fixup{at, s, static_cast<int>(cur_ - funcs_.data()), line_});
        *mode_byte = inst_mode_byte_of(AMT_SEGMENT, mods);
        *value = -1;
        return true;
    }
    error("bad operand: " + s);
    return false;
}

void assembler::instruction(const std::string& head, std::string rest) {
    if (cur_ == nullptr) {
        error("instruction outside a function: " + head);
        return;
    }
    // The prologue may emit the push of the locals, so it has to run before the index of this
    // instruction is read further down.
    prologue();
    std::string mnemonic = head;
    int count = 0;
    bool count_given = false;
    // The count is cut off before the suffix is looked for, so in "jump.eq/2" the suffix is "eq"
    // and not "eq/2".
    const size_t slash = mnemonic.find('/');
    if (slash != std::string::npos) {
        int64_t c = 0;
        if (!parse_int(mnemonic.substr(slash + 1), &c) || c < 0 || c > 255) {
            error("bad count: " + head);
            return;
        }
        count = static_cast<int>(c);
        count_given = true;
        mnemonic.resize(slash);
    }
    std::string suffix;
    const size_t dot = mnemonic.find('.');
    if (dot != std::string::npos) {
        suffix = mnemonic.substr(dot + 1);
        mnemonic.resize(dot);
    }
    const int family = inst_family_by_name(mnemonic.c_str());
    if (family < 0) {
        error("unknown instruction: " + mnemonic);
        return;
    }
    // These families call one method each; a bare mnemonic takes its number.
    if (!count_given && family == OPC_INIT) count = method_number(OPC_INIT, "init");
    if (!count_given && family == OPC_2ASC) count = method_number(OPC_2ASC, "to_ascii");
    if (!suffix.empty()) {
        int64_t n = -1;
        int c = -1;
        // A suffix is a number from 0 to 255, the letter r for 1, or a name: a jump condition for
        // jumps and a method of the family for the rest. All of them end up in the count byte,
        // which is why a count beside a suffix is refused.
        if (parse_int(suffix, &n) && n >= 0 && n <= 255) {
            c = static_cast<int>(n);
        } else if (suffix == "r") {
            c = 1;
        } else {
            c = family == OPC_JUMP ? find_method(kJumpConds, suffix) : method_number(family, suffix);
        }
        if (c < 0) {
            error("unknown suffix ." + suffix + " for " + mnemonic);
            return;
        }
        if (count_given) {
            error("both a suffix and a count for " + head);
            return;
        }
        count = c;
    }
    std::string result;
    // The result type is taken off before the operand is parsed; an arrow inside a string constant
    // does not count.
    const size_t arrow = find_unquoted(rest, "->");
    if (arrow != std::string::npos) {
        result = trim(rest.substr(arrow + 2));
        rest = trim(rest.substr(0, arrow));
    }
    // The count may also follow the operand: "fcall app:greet/1".
    size_t oslash = std::string::npos;
    // Finds the last slash outside quotes. What follows it is a count only if it is a number;
    // otherwise the slash stays part of the operand.
    for (size_t p = find_unquoted(rest, "/"); p != std::string::npos; p = find_unquoted(rest, "/", p + 1)) oslash = p;
    if (oslash != std::string::npos) {
        int64_t c = 0;
        if (parse_int(trim(rest.substr(oslash + 1)), &c)) {
            if (c < 0 || c > 255 || count_given || !suffix.empty()) {
                error("bad count: " + rest);
                return;
            }
            count = static_cast<int>(c);
            count_given = true;
            rest = trim(rest.substr(0, oslash));
        }
    }
    // An instruction without an operand keeps this mode, a low byte of 0 and a value of 0.
    uint32_t mode = inst_mode_byte_of(AMT_UNKNOWN, 0);
    int low = 0;
    int32_t value = 0;
    // This must be the index that emit will use. It holds because operand may append cells, names
    // and links but no instructions.
    const int32_t at = seg_[OSID_INST]->numused;
    if (!rest.empty() && !operand(family, rest, &mode, &low, &value, at)) return;
    if (!result.empty()) {
        type_desc t;
        if (!parse_type(result, &t)) return;
        // Turns the flag back into BT_GENERIC, since a generic type is held as BT_VOID.
        const int bt = t.generic ? BT_GENERIC : t.bt;
        switch (family) {
            case OPC_CCALL:
            case OPC_PCCALL:
                // For a C call the element type of an array is packed into the low byte along with
                // CC_ARRAY_OF. An array of records has no such form and is passed as a plain
                // BT_ARRAY.
                low = t.bt == BT_ARRAY && t.sub[0].bt != BT_COMP ? (CC_ARRAY_OF | (t.sub[0].generic ? BT_GENERIC : t.sub[0].bt))
                                                                 : bt;
                break;
            case OPC_RFCALL:
            case OPC_PRFCALL:
                low = bt;
                break;
            case OPC_CAST:
            case OPC_TCAST:
                if (!rest.empty()) {
                    error("cast takes either an operand or \"-> TYPE\"");
                    return;
                }
                // The target type becomes the operand, as a reference to its prototype cell. That
                // takes up the operand field, which is why a cast cannot have both.
                mode = inst_mode_byte_of(AMT_SEGMENT, 0);
                value = prototype(t);
                break;
            default:
                error("\"-> TYPE\" does not apply to " + mnemonic);
                return;
        }
    }
    emit(inst_make_word(family, count, mode, low), value);
}

}  // namespace

oimg* tavasm_assemble(MTXID mtx, const std::string& text, const std::string& source, const char* default_module,
                      std::string* errors) {
    // The assembler serves one text only. On failure the result is null and the messages are added
    // to the end of *errors, if it is not null.
    assembler a(mtx, source, default_module);
    return a.run(text, errors);
}

void tavasm_dump_image(oimg* img, FILE* out) {
    std::fprintf(out, "Dump of module %s:\n", oimg_name(img));
    // Most records hold references to names and not the text, so their dump functions need this
    // segment too.
    oseg* names = img->segs[OSID_NAMES].seg;
    for (int k = OSID_MIN; k <= OSID_MAX; ++k) {
        oseg* s = img->segs[k].seg;
        if (s == nullptr) continue;
        switch (k) {
            case OSID_MSYM: msym_dump(s, names, out); break;
            case OSID_DSYM: dsym_dump(s, names, out); break;
            case OSID_FSYM: fsym_dump(s, names, out); break;
            case OSID_TSYM: tsym_dump(s, names, out); break;
            case OSID_TSPC: tspc_dump(s, names, out); break;
            case OSID_NAMES: {
                std::fprintf(out, "  Dump of names segment (%d):\n", s->segid);
                const char* p = static_cast<const char*>(s->data);
                for (int i = 0; i < s->numused * s->elmtsize;) {
                    const char* t = p + i;
                    // The length is bounded by the bytes that are left, so a last name without its
                    // NUL is not read beyond the segment. The printed number is the byte offset
                    // that name references use: after "app" at 0 the next name is at 4.
                    const size_t len = strnlen(t, static_cast<size_t>(s->numused * s->elmtsize - i));
                    std::fprintf(out, "    name(%d): \"%.*s\"\n", i, static_cast<int>(len), t);
                    i += static_cast<int>(len) + 1;
                }
                break;
            }
            case OSID_ILST: ilst_dump(s, out); break;
            case OSID_DVAL: dval_dump_segment(s->segid, static_cast<const dval*>(s->data), s->numused, out); break;
            case OSID_INST: inst_dump(s, out); break;
            case OSID_LINK: link_dump(s, out); break;
            case OSID_SREF: sref_dump(s, names, out); break;
            default: break;
        }
    }
}
