#include "tav/obj/inst.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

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

int inst_family_by_name(const char* name) {
    if (name == nullptr) return -1;
    for (int f = 0; f <= OPC_LAST; ++f) {
        if (strcasecmp(kFamilyNames[f], name) == 0) return f;
    }
    return -1;
}

const char* inst_mode_name(int mode) {
    if (mode < 0 || mode > AMT_LAST) return "?";
    return kModeNames[mode];
}

char* inst_mode_text(uint32_t mode_byte, char* buf) {
    char local[24];
    std::snprintf(local, sizeof local, "%s%s%s%s%s", inst_mode_name(static_cast<int>((mode_byte >> 4) & 0x7u)),
                  (mode_byte & AMF_IND) ? "+IND" : "", (mode_byte & AMF_OFF) ? "+OFF" : "",
                  (mode_byte & AMF_INX) ? "+INX" : "", (mode_byte & AMF_NP) ? "+NP" : "");
    std::memcpy(buf, local, std::strlen(local) + 1);
    return buf;
}
