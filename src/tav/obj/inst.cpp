/*
 * Translates instruction families and operand modes to and from text, and checks a code segment
 * before it is run. The names come from tables indexed directly by family or mode number.
 * inst_check_code passes the instructions in order to check_one, which first settles the families
 * with rules of their own and then applies the general operand rules to the rest. Other segments
 * are known only through the caller's element counts, and nothing is remembered between calls.
 */
#include "tav/obj/inst.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/oseg.h"
#include "runtime/value/dval.h"

namespace {

// The position is the family number, so the order must follow inst_family: entry 36 is PARRAY, as
// OPC_PARRAY is 36. A new family needs its name here too, since a missing entry would be a null
// pointer that inst_family_by_name hands to strcasecmp.
const char* const kFamilyNames[OPC_LAST + 1] = {
    "POP",    "PUSH",   "IPUSH",   "FPUSH",  "LPUSH",   "CPUSH",  "SPUSH",  "MKCOMP", "APUSH",  "INC",
    "PINC",   "DEC",    "PDEC",    "ADD",    "NPADD",   "SUB",    "MUL",    "DIV",    "MOD",    "CONCAT",
    "NEGATE", "PAT",    "MATCH",   "LESS",   "GTR",     "LEQ",    "GEQ",    "EQUAL",  "NEQ",    "NOT",
    "AND",    "OR",     "XOR",     "CMPL",   "ASSIGN",  "PASSIGN", "PARRAY", "ARRAY", "PTABLE", "TABLE",
    "PSTRING", "STRING", "BSITE",  "COLL",   "CONN",    "CV",     "PROC",   "CAST",   "JUMP",   "FCALL",
    "PFCALL", "RFCALL", "PRFCALL", "FRET",   "CCALL",   "PCCALL", "INIT",   "2ASC",   "FLOAT",  "RPUSH",
    "PROD",   "GENERIC", "PPUSH",  "TCAST",  "BINARY",  "PBINARY",
};

const char* const kModeNames[AMT_LAST + 1] = {"UNK", "IMM", "STK", "FRM", "REL", "SEG"};

}  // namespace

const char* inst_family_name(int family) {
    if (family < 0 || family > OPC_LAST) return "?";
    return kFamilyNames[family];
}

// Searches the table in order, so "array" gives 37. Failure is -1 because 0 is a valid family,
// POP.
int inst_family_by_name(const char* name) {
    if (name == nullptr) return -1;
    for (int f = 0; f <= OPC_LAST; ++f) {
        if (strcasecmp(kFamilyNames[f], name) == 0) return f;
    }
    return -1;
}

const char* inst_mode_name(int mode) {
    // The mode field is three bits wide and can hold 6 and 7, which have no name.
    if (mode < 0 || mode > AMT_LAST) return "?";
    return kModeNames[mode];
}

// Mode byte 0x23 has mode 2 and the two lowest modifier bits, giving "STK+IND+OFF". The longest
// text, one mode name with all four modifiers, takes 18 characters and the terminator, which fits
// the 20 bytes asked of the caller.
char* inst_mode_text(uint32_t mode_byte, char* buf) {
    char local[24];
    std::snprintf(local, sizeof local, "%s%s%s%s%s", inst_mode_name(static_cast<int>((mode_byte >> 4) & 0x7u)),
                  (mode_byte & AMF_IND) ? "+IND" : "", (mode_byte & AMF_OFF) ? "+OFF" : "",
                  (mode_byte & AMF_INX) ? "+INX" : "", (mode_byte & AMF_NP) ? "+NP" : "");
    std::memcpy(buf, local, std::strlen(local) + 1);
    return buf;
}

namespace {

// Families without a handler: running one would be an assertion failure.
bool family_runs(int family) {
    if (family < 0 || family > OPC_LAST) return false;
    return family != OPC_PAT && family != OPC_COLL && family != OPC_CONN && family != OPC_PROC && family != OPC_PROD;
}

// The range covers the call families from 49 to 55; FRET, 53, lies among them but is a return and
// has to be taken out.
bool is_call(int family) { return family >= OPC_FCALL && family <= OPC_PCCALL && family != OPC_FRET; }
bool is_builtin_call(int family) { return family == OPC_CCALL || family == OPC_PCCALL; }

// Families whose operand word is a number of their own (a count, a size, a distance), not an
// operand that is resolved to a value cell.
bool operand_is_a_number(int family) {
    return family == OPC_POP || family == OPC_SPUSH || family == OPC_MKCOMP || family == OPC_JUMP;
}

// Base types an immediate operand can carry: the operand word is its whole value.
bool immediate_type(int bt) { return (bt >= BT_INTEGER && bt <= BT_FLOAT) || bt == BT_GENERIC || bt == BT_VOID; }

// A reference packs the segment id in its upper 16 bits and the index in the lower 16: 0x00030005
// is element 5 of segment 3. The id is matched against the allowed list before counts is indexed,
// so a wild id never reads outside the array. A negative count means unknown and accepts the
// index.
bool element_exists(int32_t ref, const int32_t* counts, std::initializer_list<int> segids) {
    const int segid = static_cast<int>(static_cast<uint32_t>(ref) >> 16);
    const int index = static_cast<int>(static_cast<uint32_t>(ref) & 0xffffu);
    for (int s : segids) {
        if (segid == s) return counts[s] < 0 || index < counts[s];
    }
    return false;
}

bool target_inside(int32_t at, int32_t distance, int32_t n) {
    // Widened to 64 bits so that a large distance cannot overflow. From index 10 a distance of -3
    // gives 7; a target equal to n is already outside.
    const int64_t target = static_cast<int64_t>(at) + distance;
    return target >= 0 && target < n;
}

// Why the instruction at index `at` of a segment of n is refused; null when it passes.
const char* check_one(const inst& i, int32_t at, int32_t n, const int32_t* counts) {
    // The family and mode are checked first, since the later tests rely on both being known
    // values.
    const int family = inst_word_family(i.word);
    const int count = inst_word_count(i.word);
    const int mode = inst_word_mode(i.word);
    const int low = inst_word_low(i.word);
    if (!family_runs(family)) return "no such instruction family";
    if (mode > AMT_LAST) return "no such operand mode";
    // Jumps, local calls and composites are settled completely in this switch. FLOAT only has its
    // function number checked and goes on to the operand rules below.
    switch (family) {
        case OPC_JUMP:
            if (mode != AMT_RELATIVE) return "jump without a relative operand";
            if (count > JC_LAST) return "no such jump condition";
            if (!target_inside(at, i.operand, n)) return "jump target outside the code segment";
            return nullptr;
        case OPC_FCALL:
        case OPC_PFCALL:
            if (mode == AMT_RELATIVE) {
                return target_inside(at, i.operand, n) ? nullptr : "call target outside the code segment";
            }
            if (mode != AMT_SEGMENT) return "call without a segment or relative operand";
            if (!element_exists(i.operand, counts, {OSID_LINK, OSID_INST})) return "call operand names no link or instruction";
            return nullptr;
        case OPC_MKCOMP:
            return i.operand >= 0 && i.operand < 9999 ? nullptr : "composite size out of range";
        case OPC_FLOAT:
            if (count < FF_SIN || count > FF_ABS) return "no such float function";
            break;
        default:
            break;
    }
    // FCALL and PFCALL have already returned, so only builtin and remote calls get here.
    if (is_call(family)) {
        // Builtin and remote calls.
        if (is_builtin_call(family) && mode != AMT_SEGMENT) return "builtin call without a segment operand";
        if (!element_exists(i.operand, counts, {OSID_LINK})) return "call operand names no link";
        // For a builtin call the "array of" bit is removed before the comparison: 0x83 is judged
        // as base type 3. A remote call's low byte is compared whole.
        const int result = is_builtin_call(family) ? low & ~static_cast<int>(CC_ARRAY_OF) : low;
        if (result > BT_LAST) return "declared result of no base type";
        return nullptr;
    }
    if (operand_is_a_number(family)) return nullptr;
    // The operand of every other family is resolved to a value cell.
    if (mode == AMT_IMMEDIATE && !immediate_type(low)) return "immediate operand of a type that needs memory";
    // Other modes pass here, because what they refer to is known only at run time.
    if (mode == AMT_SEGMENT && !element_exists(i.operand, counts, {OSID_DVAL, OSID_LINK}))
        return "segment operand names no value cell or link";
    return nullptr;
}

}  // namespace

// Stops at the first refused instruction. An empty segment passes, and *why is written only on
// refusal, so the caller must look at the return value first.
int inst_check_code(const inst* code, int32_t n, const int32_t* counts, const char** why) {
    for (int32_t at = 0; at < n; ++at) {
        if (const char* reason = check_one(code[at], at, n, counts)) {
            if (why != nullptr) *why = reason;
            return at;
        }
    }
    return -1;
}
