// The instruction word of compiled Tavrin code: families, operand modes and modifiers, and the
// accessors of its fields. Shared by the object-format records, the executor and the test assembler.
//
// An instruction is two 32-bit words:
//   word 0: family (bits 24-31), count (bits 16-23), addressing-mode byte (bits 8-15), low byte (0-7)
//   word 1: operand
// The count is, per family, a count, an amount, an argument count, a method number, the operand-order
// flag (1 = reversed) or a jump condition. The mode byte holds the mode in bits 4-6 and the modifiers
// +IND, +OFF, +INX, +NP in bits 0-3. The low byte is the base type of an immediate operand, the field
// offset under +OFF, or a builtin call's declared result (bits 0-6 a base type, bit 7 "array of").
#pragma once

#include <cstdint>

// Instruction families.
enum inst_family : int {
    OPC_POP = 0,
    OPC_PUSH = 1,
    OPC_IPUSH = 2,
    OPC_FPUSH = 3,
    OPC_LPUSH = 4,
    OPC_CPUSH = 5,
    OPC_SPUSH = 6,
    OPC_MKCOMP = 7,
    OPC_APUSH = 8,
    OPC_INC = 9,
    OPC_PINC = 10,
    OPC_DEC = 11,
    OPC_PDEC = 12,
    OPC_ADD = 13,
    OPC_NPADD = 14,
    OPC_SUB = 15,
    OPC_MUL = 16,
    OPC_DIV = 17,
    OPC_MOD = 18,
    OPC_CONCAT = 19,
    OPC_NEGATE = 20,
    OPC_PAT = 21,
    OPC_MATCH = 22,
    OPC_LESS = 23,
    OPC_GTR = 24,
    OPC_LEQ = 25,
    OPC_GEQ = 26,
    OPC_EQUAL = 27,
    OPC_NEQ = 28,
    OPC_NOT = 29,
    OPC_AND = 30,
    OPC_OR = 31,
    OPC_XOR = 32,
    OPC_CMPL = 33,
    OPC_ASSIGN = 34,
    OPC_PASSIGN = 35,
    OPC_PARRAY = 36,
    OPC_ARRAY = 37,
    OPC_PTABLE = 38,
    OPC_TABLE = 39,
    OPC_PSTRING = 40,
    OPC_STRING = 41,
    OPC_BSITE = 42,
    OPC_COLL = 43,
    OPC_CONN = 44,
    OPC_CV = 45,
    OPC_PROC = 46,
    OPC_CAST = 47,
    OPC_JUMP = 48,
    OPC_FCALL = 49,
    OPC_PFCALL = 50,
    OPC_RFCALL = 51,
    OPC_PRFCALL = 52,
    OPC_FRET = 53,
    OPC_CCALL = 54,
    OPC_PCCALL = 55,
    OPC_INIT = 56,
    OPC_2ASC = 57,
    OPC_FLOAT = 58,
    OPC_RPUSH = 59,
    OPC_PROD = 60,
    OPC_GENERIC = 61,
    OPC_PPUSH = 62,
    OPC_TCAST = 63,
    OPC_BINARY = 64,
    OPC_PBINARY = 65,
    OPC_LAST = 65
};

// Operand modes (bits 4-6 of the mode byte).
enum inst_mode : int {
    AMT_UNKNOWN = 0,
    AMT_IMMEDIATE = 1,
    AMT_STACK = 2,
    AMT_FRAME = 3,
    AMT_RELATIVE = 4,
    AMT_SEGMENT = 5,
    AMT_LAST = 5
};

// Modifier bits (bits 0-3 of the mode byte).
inline constexpr unsigned AMF_IND = 0x1;
inline constexpr unsigned AMF_OFF = 0x2;
inline constexpr unsigned AMF_INX = 0x4;
inline constexpr unsigned AMF_NP = 0x8;
inline constexpr unsigned AMF_MASK = 0xf;

// JUMP conditions (the count byte).
enum inst_jump_cond : int {
    JC_ALWAYS = 0,
    JC_TRUE = 1,
    JC_FALSE = 2,
    JC_TRUE_KEEP = 3,
    JC_FALSE_KEEP = 4,
    JC_EQ = 5,
    JC_LOOP = 6,
    JC_NE = 7,
    JC_LAST = 7
};

// FLOAT functions (the count byte).
enum inst_float_func : int {
    FF_SIN = 96,
    FF_COS = 97,
    FF_TAN = 98,
    FF_ASIN = 99,
    FF_ACOS = 100,
    FF_ATAN = 101,
    FF_LOG = 102,
    FF_EXP = 103,
    FF_SQRT = 104,
    FF_ABS = 105
};

// Declared result of a builtin call (low byte): bit 7 marks "array of".
inline constexpr unsigned CC_ARRAY_OF = 0x80;

// In-memory and stored form: two 32-bit words (stored big-endian).
struct inst {
    uint32_t word;     // family, count, mode byte, low byte
    int32_t operand;
};
static_assert(sizeof(inst) == 8, "instructions are 8 bytes");

inline constexpr int INST_SIZE = 8;

inline constexpr uint32_t inst_mode_byte_of(int mode, unsigned modifiers) {
    return ((static_cast<uint32_t>(mode) & 0x7u) << 4) | (modifiers & AMF_MASK);
}
inline constexpr uint32_t inst_make_word(int family, int count, uint32_t mode_byte, int low) {
    return ((static_cast<uint32_t>(family) & 0xffu) << 24) | ((static_cast<uint32_t>(count) & 0xffu) << 16) |
           ((mode_byte & 0xffu) << 8) | (static_cast<uint32_t>(low) & 0xffu);
}

inline constexpr int inst_word_family(uint32_t w) { return static_cast<int>(w >> 24); }
inline constexpr int inst_word_count(uint32_t w) { return static_cast<int>((w >> 16) & 0xffu); }
inline constexpr uint32_t inst_word_mode_byte(uint32_t w) { return (w >> 8) & 0xffu; }
inline constexpr int inst_word_mode(uint32_t w) { return static_cast<int>((w >> 12) & 0x7u); }
inline constexpr unsigned inst_word_modifiers(uint32_t w) { return (w >> 8) & AMF_MASK; }
inline constexpr int inst_word_low(uint32_t w) { return static_cast<int>(w & 0xffu); }

inline constexpr int inst_family_of(const inst* i) { return inst_word_family(i->word); }
inline constexpr int inst_count_of(const inst* i) { return inst_word_count(i->word); }
inline constexpr uint32_t inst_mode_byte(const inst* i) { return inst_word_mode_byte(i->word); }
inline constexpr int inst_mode_of(const inst* i) { return inst_word_mode(i->word); }
inline constexpr bool inst_has_modifier(const inst* i, unsigned m) { return (inst_word_modifiers(i->word) & m) != 0; }
// Base type of an immediate operand, field offset under +OFF, or the declared result of a builtin call.
inline constexpr int inst_low_byte(const inst* i) { return inst_word_low(i->word); }
inline constexpr int32_t inst_operand_of(const inst* i) { return i->operand; }

// "POP" ... "PBINARY"; "?" outside 0..65.
const char* inst_family_name(int family);
// Family by name (case-insensitive), -1 when unknown.
int inst_family_by_name(const char* name);
// "UNK" ... "SEG"; "?" outside 0..5.
const char* inst_mode_name(int mode);
// Mode name followed by "+IND", "+OFF", "+INX", "+NP" for the set modifiers, into buf (at least 20
// bytes); returns buf.
char* inst_mode_text(uint32_t mode_byte, char* buf);

// Checks a code segment once, as it is loaded from a file: every instruction's family has a handler,
// its mode is one of the six, an immediate operand has a base type an immediate can carry (integral,
// float, generic or void), jump and call targets lie inside the segment, and a segment operand
// names an element that exists in a segment that instruction may name (`counts[segid]`: the
// elements of each segment of the module, -1 when unknown). Also the counts that select a jump
// condition or a float function, a builtin or remote call's declared result and the size of a
// composite are in range. What depends on the values met at run time is left to the executor.
// -1 when the segment passes, else the index of the first bad instruction, with a short reason
// in *why.
int inst_check_code(const inst* code, int32_t n, const int32_t* counts, const char** why);
