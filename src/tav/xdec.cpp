#include "tav/xdec.h"

#include <cstring>

#include "runtime/value/dval.h"
#include "tav/obj/inst.h"

namespace {

// Frame offsets beyond this cannot name a slot of the value stack.
constexpr int32_t kMaxOffset = 65535;

// Method numbers with forms of their own: array `push`; the string methods that cut rows:
// `length`, `substr`, `rest`, `index`, `rindex`.
constexpr int kArrayPush = 13;
bool quick_string_method(int number) {
    return number == 0 || number == 1 || number == 3 || number == 6 || number == 7;
}
// Stack depths a quick string method takes its receiver from.
constexpr int32_t kMaxDepth = 255;

// A frame operand without modifiers: its slot offset.
bool frame_operand(const inst& in, int32_t* offset) {
    if (inst_word_mode_byte(in.word) != 0x30u) return false;
    if (in.operand < -kMaxOffset || in.operand > kMaxOffset) return false;
    *offset = in.operand;
    return true;
}

// A frame operand indexed by the stack top (FRM+INX, without +NP): the slot offset.
bool indexed_operand(const inst& in, int32_t* offset) {
    if (inst_word_mode_byte(in.word) != 0x34u) return false;
    if (in.operand < -kMaxOffset || in.operand > kMaxOffset) return false;
    *offset = in.operand;
    return true;
}

// A container on the stack below the index, indexed by the stack top (STK+INX, without +NP): its
// depth (1 or more: depth 0 is the index itself).
bool stacked_operand(const inst& in, int32_t* depth) {
    if (inst_word_mode_byte(in.word) != 0x24u) return false;
    if (in.operand < 1 || in.operand > kMaxDepth) return false;
    *depth = in.operand;
    return true;
}

// An immediate integer operand without modifiers.
bool int_immediate(const inst& in) {
    return inst_word_mode_byte(in.word) == 0x10u && inst_word_low(in.word) == BT_INTEGER;
}

// The index a relative JUMP at i goes to, or -1 when it leaves the segment (the family's handler
// then reports it when the jump is taken).
int32_t jump_target(const inst* code, int32_t n, int32_t i) {
    if (inst_word_mode(code[i].word) != AMT_RELATIVE) return -1;
    const int64_t t = static_cast<int64_t>(i) + code[i].operand;
    return t >= 0 && t < n ? static_cast<int32_t>(t) : -1;
}

// Comparison kinds in handler order: LT GT LE GE EQ NE.
int compare_kind(int family) { return family - OPC_LESS; }
// The comparison with its operands exchanged, and its negation.
constexpr int kMirrored[] = {1, 0, 3, 2, 4, 5};
constexpr int kNegated[] = {3, 2, 1, 0, 5, 4};

// Arithmetic kinds in handler order: ADD SUB MUL AND OR XOR; -1 for the others.
int arith_kind(int family) {
    switch (family) {
        case OPC_ADD: return 0;
        case OPC_SUB: return 1;
        case OPC_MUL: return 2;
        case OPC_AND: return 3;
        case OPC_OR: return 4;
        case OPC_XOR: return 5;
        default: return -1;
    }
}

bool is_compare(uint16_t h) { return h >= XH_LT_F && h <= XH_NE_I; }
bool is_arith(uint16_t h) { return h >= XH_ADD_F && h <= XH_XOR_I; }

void decode_one(const inst* code, int32_t n, int32_t i, xdec_op* op) {
    const inst& in = code[i];
    const int family = inst_word_family(in.word);
    const int count = inst_word_count(in.word);
    op->plain = static_cast<uint16_t>(family <= OPC_LAST ? family : XH_BAD);
    op->handler = op->plain;
    op->a = 0;
    op->p = nullptr;
    int32_t off = 0;
    switch (family) {
        case OPC_IPUSH:
            if (frame_operand(in, &off)) {
                op->handler = XH_IPUSH_F;
                op->a = off;
            } else if (indexed_operand(in, &off)) {
                op->handler = XH_IPUSH_X;
                op->a = off;
            } else if (stacked_operand(in, &off)) {
                op->handler = XH_IPUSH_SX;
                op->a = off;
            } else if (inst_word_mode_byte(in.word) == 0x10u && is_scalar(inst_word_low(in.word))) {
                op->handler = XH_IPUSH_I;
                op->a = in.operand;
                op->b = static_cast<int32_t>((static_cast<uint32_t>(inst_word_low(in.word)) << DVAL_BT_SHIFT) |
                                             DVAL_TAG_INIT);
            }
            break;
        case OPC_PPUSH:
            if (frame_operand(in, &off)) {
                op->handler = XH_PPUSH_F;
                op->a = off;
            } else if (indexed_operand(in, &off)) {
                op->handler = XH_IPUSH_X;
                op->a = off;
            } else if (stacked_operand(in, &off)) {
                op->handler = XH_IPUSH_SX;
                op->a = off;
            }
            break;
        case OPC_INC:
        case OPC_PINC:
        case OPC_DEC:
        case OPC_PDEC:
            if (frame_operand(in, &off)) {
                op->handler = static_cast<uint16_t>(XH_INC_F + (family - OPC_INC));
                op->a = off;
                op->b = count;
            }
            break;
        case OPC_ADD:
        case OPC_SUB:
        case OPC_MUL:
        case OPC_AND:
        case OPC_OR:
        case OPC_XOR:
            if (count != 0) break;
            if (frame_operand(in, &off)) {
                op->handler = static_cast<uint16_t>(XH_ADD_F + 2 * arith_kind(family));
                op->a = off;
            } else if (int_immediate(in)) {
                op->handler = static_cast<uint16_t>(XH_ADD_I + 2 * arith_kind(family));
                op->a = in.operand;
            } else if (indexed_operand(in, &off)) {
                op->handler = static_cast<uint16_t>(XH_ADD_X + arith_kind(family));
                op->a = off;
            } else if (stacked_operand(in, &off)) {
                op->handler = static_cast<uint16_t>(XH_ADD_SX + arith_kind(family));
                op->a = off;
            } else if (inst_word_mode_byte(in.word) == 0x20u && in.operand <= 0) {
                op->handler = static_cast<uint16_t>(XH_ADD_S + arith_kind(family));
            }
            break;
        case OPC_MOD:
            if (count != 0) break;
            if (frame_operand(in, &off)) {
                op->handler = XH_MOD_F;
                op->a = off;
            } else if (int_immediate(in)) {
                op->handler = XH_MOD_I;
                op->a = in.operand;
            } else if (inst_word_mode_byte(in.word) == 0x20u && in.operand <= 0) {
                op->handler = XH_MOD_S;
            }
            break;
        case OPC_LESS:
        case OPC_GTR:
        case OPC_LEQ:
        case OPC_GEQ:
        case OPC_EQUAL:
        case OPC_NEQ: {
            // An equality (it reads the same either way round) with `$0`, or with a cell of the
            // module's data: the form that compares strings as well.
            if (family == OPC_EQUAL || family == OPC_NEQ) {
                const uint32_t mb = inst_word_mode_byte(in.word);
                const uint16_t h = family == OPC_EQUAL ? XH_EQ_S : XH_NE_S;
                if (mb == 0x20u && in.operand == 0) {
                    op->handler = h;
                    op->b = 0;
                    break;
                }
                if (mb == 0x50u && (static_cast<uint32_t>(in.operand) >> 16) == OSID_DVAL) {
                    op->handler = h;
                    op->a = in.operand;
                    op->b = 2;
                    break;
                }
            }
            // The order flag puts the operand on the left: the mirrored comparison of top and operand.
            const int kind = count == 1 ? kMirrored[compare_kind(family)] : compare_kind(family);
            if (frame_operand(in, &off)) {
                op->handler = static_cast<uint16_t>(XH_LT_F + 2 * kind);
                op->a = off;
            } else if (int_immediate(in)) {
                op->handler = static_cast<uint16_t>(XH_LT_I + 2 * kind);
                op->a = in.operand;
            }
            break;
        }
        case OPC_PUSH:
            if (inst_word_mode_byte(in.word) == 0x50u && (static_cast<uint32_t>(in.operand) >> 16) == OSID_DVAL) {
                op->handler = XH_PUSH_D;
                op->a = static_cast<int32_t>(static_cast<uint32_t>(in.operand) & 0xffffu);
            }
            break;
        case OPC_ASSIGN:
        case OPC_PASSIGN:
            if (frame_operand(in, &off)) {
                op->handler = family == OPC_ASSIGN ? XH_ASSIGN_F : XH_PASSIGN_F;
                op->a = off;
            } else if (family == OPC_PASSIGN && indexed_operand(in, &off)) {
                op->handler = XH_PASSIGN_X;
                op->a = off;
            } else if (family == OPC_PASSIGN && stacked_operand(in, &off)) {
                op->handler = XH_PASSIGN_SX;
                op->a = off;
            }
            break;
        case OPC_JUMP: {
            const int32_t t = jump_target(code, n, i);
            if (t < 0 || count > JC_FALSE) break;
            op->handler = count == JC_ALWAYS ? XH_JUMP_A : count == JC_TRUE ? XH_JUMP_T : XH_JUMP_F;
            op->b = 0;
            op->c = t - i;  // (counted from the jump: the loop steps there without the segment's start)
            break;
        }
        case OPC_FCALL:
        case OPC_PFCALL: {
            // The callee's index when it is in this segment; -1 for a call through a link.
            int32_t t = -1;
            const int mode = inst_word_mode(in.word);
            if (mode == AMT_RELATIVE) {
                const int64_t r = static_cast<int64_t>(i) + in.operand;
                if (r >= 0 && r < n) t = static_cast<int32_t>(r);
            } else if (mode == AMT_SEGMENT && (static_cast<uint32_t>(in.operand) >> 16) == OSID_INST) {
                const int32_t r = static_cast<int32_t>(static_cast<uint32_t>(in.operand) & 0xffffu);
                if (r < n) t = r;
            }
            op->handler = XH_FCALL;
            op->b = count;
            op->c = t;
            break;
        }
        case OPC_ARRAY:
        case OPC_PARRAY:
            if (count == kArrayPush && frame_operand(in, &off)) {
                op->handler = XH_ARRAY_PUSH_F;
                op->a = off;
            }
            break;
        case OPC_STRING:
        case OPC_PSTRING:
            if (!quick_string_method(count)) break;
            if (frame_operand(in, &off)) {
                op->handler = count == 0 ? XH_STRING_LEN_F : XH_STRING_F;
                op->a = off;
                op->b = count;
            } else if (inst_word_mode_byte(in.word) == 0x20u && in.operand >= 0 && in.operand <= kMaxDepth) {
                op->handler = XH_STRING_S;
                op->a = in.operand;
                op->b = count;
            } else if (indexed_operand(in, &off)) {
                op->handler = XH_STRING_X;
                op->a = off;
                op->b = count;
            } else if (inst_word_mode_byte(in.word) == 0x24u && in.operand >= 0 && in.operand <= kMaxDepth) {
                // the container on the stack (`$a[]`)
                op->handler = XH_STRING_X;
                op->a = in.operand;
                op->b = count | 0x100;
            }
            break;
        case OPC_CCALL:
        case OPC_PCCALL:
            if (inst_word_mode(in.word) == AMT_SEGMENT) op->handler = XH_CCALL;
            break;
        case OPC_FRET: {
            int32_t operand = 0;
            int32_t low = 0;
            op->handler = XH_FRET;
            op->a = xdec_fret_kind(&in, &operand, &low);
            op->b = operand;
            op->c = low;
            break;
        }
        default:
            break;
    }
}

}  // namespace

void xdec_plain(const inst* in, xdec_op* op) {
    const int family = inst_word_family(in->word);
    op->plain = static_cast<uint16_t>(family <= OPC_LAST ? family : XH_BAD);
    op->handler = op->plain;
    op->a = 0;
    op->p = nullptr;
}

xdec_code* xdec_build(MTXID mtx, const oseg* seg) {
    const int32_t n = seg->numused > 0 ? seg->numused : 0;
    const size_t size = sizeof(xdec_code) + sizeof(xdec_op) * static_cast<size_t>(n > 0 ? n - 1 : 0);
    auto* d = static_cast<xdec_code*>(mtx_alloc(mtx, size));
    if (d == nullptr) return nullptr;
    std::memset(static_cast<void*>(d), 0, size);
    d->data = seg->data;
    d->count = n;
    const auto* code = static_cast<const inst*>(seg->data);
    if (n > 0) {
        const uint32_t last = code[n - 1].word;
        const int family = inst_word_family(last);
        d->closed = family == OPC_FRET || (family == OPC_JUMP && inst_word_count(last) == JC_ALWAYS);
    }
    for (int32_t i = 0; i < n; ++i) decode_one(code, n, i, &d->ops[i]);

    // Sequences that run as one: the first instruction's entry names the whole.
    for (int32_t i = 0; i + 1 < n; ++i) {
        const inst& in = code[i];
        if (inst_word_family(in.word) == OPC_PUSH && inst_word_mode_byte(in.word) == 0x50u &&
            (static_cast<uint32_t>(in.operand) >> 16) == OSID_DVAL && d->ops[i + 1].handler == XH_CCALL &&
            inst_word_count(code[i + 1].word) >= 1) {
            d->ops[i].handler = XH_PUSHC_CCALL;
            d->ops[i].a = in.operand;
        }
    }
    // A string constant pushed as the key of the indexed form after it, each such entry with a
    // cache of its own.
    int32_t nkeys = 0;
    const auto constant_key = [&](int32_t i) {
        const inst& in = code[i];
        const uint16_t second = d->ops[i + 1].handler;
        return inst_word_family(in.word) == OPC_PUSH && inst_word_mode_byte(in.word) == 0x50u &&
               (static_cast<uint32_t>(in.operand) >> 16) == OSID_DVAL &&
               second >= XH_IPUSH_X && second <= XH_XOR_X;
    };
    for (int32_t i = 0; i + 1 < n; ++i) nkeys += constant_key(i) ? 1 : 0;
    // The indexed forms keep where they found a string key last, each in a cache of its own.
    const auto indexed = [&](int32_t i) {
        const uint16_t h = d->ops[i].handler;
        return (h >= XH_IPUSH_X && h <= XH_XOR_X) || (h >= XH_IPUSH_SX && h <= XH_XOR_SX) || h == XH_STRING_X;
    };
    int32_t nindexed = 0;
    for (int32_t i = 0; i < n; ++i) nindexed += indexed(i) ? 1 : 0;
    nkeys += nindexed;
    if (nkeys > 0) {
        d->keys = static_cast<xdec_key_cache*>(mtx_alloc(mtx, sizeof(xdec_key_cache) * static_cast<size_t>(nkeys)));
        if (d->keys == nullptr) {
            mtx_free(mtx, d);
            return nullptr;
        }
        std::memset(static_cast<void*>(d->keys), 0, sizeof(xdec_key_cache) * static_cast<size_t>(nkeys));
    }
    for (int32_t i = 0, k = 0; i < n; ++i) {
        if (indexed(i)) d->ops[i].c = k++;
    }
    for (int32_t i = 0, k = nindexed; i + 1 < n; ++i) {
        if (!constant_key(i)) continue;
        const xdec_op& second = d->ops[i + 1];
        d->ops[i].handler = static_cast<uint16_t>(XH_IPUSH_CX + (second.handler - XH_IPUSH_X));
        d->ops[i].a = code[i].operand;
        d->ops[i].b = second.a;
        d->ops[i].c = k++;
    }
    // A string constant as the key of a string method on a frame table's element (the STRING_X
    // entry's cache serves the two).
    for (int32_t i = 0; i + 1 < n; ++i) {
        const inst& in = code[i];
        const xdec_op& second = d->ops[i + 1];
        if (inst_word_family(in.word) == OPC_PUSH && inst_word_mode_byte(in.word) == 0x50u &&
            (static_cast<uint32_t>(in.operand) >> 16) == OSID_DVAL && second.handler == XH_STRING_X &&
            (second.b & 0x100) == 0) {
            d->ops[i].handler = XH_STRING_CX;
            d->ops[i].a = in.operand;
        }
    }
    for (int32_t i = 0; i + 2 < n; ++i) {
        const uint16_t h = d->ops[i].handler;
        if (h >= XH_ADD_CX && h <= XH_XOR_CX && d->ops[i + 2].handler == XH_PASSIGN_F)
            d->ops[i].handler = static_cast<uint16_t>(XH_ADD_CXP + (h - XH_ADD_CX));
    }
    for (int32_t i = 0; i + 1 < n; ++i) {
        const uint16_t second = d->ops[i + 1].handler;
        if (d->ops[i].handler != XH_IPUSH_F) continue;
        if (second == XH_PASSIGN_CX) d->ops[i].handler = XH_PASSIGN_VCX;
        else if (second >= XH_ADD_CX && second <= XH_XOR_CX)
            d->ops[i].handler = static_cast<uint16_t>(XH_ADD_FCX + (second - XH_ADD_CX));
    }
    for (int32_t i = 0; i + 2 < n; ++i) {
        xdec_op& first = d->ops[i];
        const xdec_op& second = d->ops[i + 1];
        const xdec_op& third = d->ops[i + 2];
        if (first.handler != XH_IPUSH_F) continue;
        if (is_compare(second.handler) && (third.handler == XH_JUMP_T || third.handler == XH_JUMP_F)) {
            int kind = (second.handler - XH_LT_F) / 2;
            const bool immediate = (second.handler - XH_LT_F) % 2 != 0;
            if (third.handler == XH_JUMP_F) kind = kNegated[kind];
            first.handler = static_cast<uint16_t>(XH_CMPJ_LT_F + 2 * kind + (immediate ? 1 : 0));
            first.b = second.a;
            first.c = third.c + 2;
        } else if (is_arith(second.handler) && third.handler == XH_PASSIGN_F) {
            first.handler = static_cast<uint16_t>(XH_OP3_ADD_F + (second.handler - XH_ADD_F));
            first.b = second.a;
            first.c = third.a;
        }
    }
    // An IPUSH of a frame cell and the arithmetic after it, when no PASSIGN follows.
    for (int32_t i = 0; i + 1 < n; ++i) {
        xdec_op& first = d->ops[i];
        const xdec_op& second = d->ops[i + 1];
        if (first.handler == XH_IPUSH_F && is_arith(second.handler)) {
            first.handler = static_cast<uint16_t>(XH_OP2_ADD_F + (second.handler - XH_ADD_F));
            first.b = second.a;
        }
    }
    // Pairs (after the sequences of three, which keep their heads): an IPUSH of a frame cell used
    // as the index of the indexed form after it; then two IPUSHes of frame cells in a row.
    // (a PPUSH too: a key held in a local, pushed for reading)
    for (int32_t i = 0; i + 1 < n; ++i) {
        xdec_op& first = d->ops[i];
        const xdec_op& second = d->ops[i + 1];
        if (first.handler != XH_IPUSH_F && first.handler != XH_PPUSH_F) continue;
        if (second.handler >= XH_IPUSH_X && second.handler <= XH_XOR_X) {
            first.handler = static_cast<uint16_t>(XH_IPUSH_KX + (second.handler - XH_IPUSH_X));
            first.b = second.a;
            first.c = second.c;  // (the form's key cache)
        } else if (second.handler == XH_IPUSH_SX || second.handler == XH_PASSIGN_SX) {
            first.handler = second.handler == XH_IPUSH_SX ? XH_IPUSH_FSXQ : XH_PASSIGN_FSX;
        } else if (second.handler == XH_STRING_X) {
            first.handler = XH_STRING_KX;
        }
    }
    // Such an IPUSH pair whose element is the key of the indexed form after it (on a frame table,
    // or on one on the stack); then the IPUSH of a frame cell that the form stores.
    for (int32_t i = 0; i + 2 < n; ++i) {
        const uint16_t third = d->ops[i + 2].handler;
        if (d->ops[i].handler == XH_IPUSH_KX && third >= XH_IPUSH_X && third <= XH_XOR_X)
            d->ops[i].handler = static_cast<uint16_t>(XH_IPUSH_EX + (third - XH_IPUSH_X));
        else if (d->ops[i].handler == XH_IPUSH_KX && (third == XH_IPUSH_SX || third == XH_PASSIGN_SX))
            d->ops[i].handler = third == XH_IPUSH_SX ? XH_IPUSH_ESXQ : XH_PASSIGN_ESX;
    }
    for (int32_t i = 0; i + 1 < n; ++i) {
        if (d->ops[i].handler == XH_IPUSH_F && d->ops[i + 1].handler == XH_PASSIGN_EX) d->ops[i].handler = XH_PASSIGN_VEX;
    }
    // An IPUSH of a frame cell before such a pair: the value it stores, or the left operand of its
    // operation when a PASSIGN into the same cell follows.
    for (int32_t i = 0; i + 1 < n; ++i) {
        xdec_op& first = d->ops[i];
        const xdec_op& second = d->ops[i + 1];
        if (first.handler != XH_IPUSH_F) continue;
        if (second.handler == XH_PASSIGN_KX) {
            first.handler = XH_PASSIGN_VKX;
            first.b = second.a;
            first.c = second.b;
        } else if (second.handler >= XH_ADD_KX && second.handler <= XH_XOR_KX && i + 3 < n &&
                   d->ops[i + 3].handler == XH_PASSIGN_F && d->ops[i + 3].a == first.a) {
            first.handler = static_cast<uint16_t>(XH_ACC_ADD_KX + (second.handler - XH_ADD_KX));
            first.b = second.a;
            first.c = second.b;
        }
    }
    for (int32_t i = 0; i + 1 < n; ++i) {
        xdec_op& first = d->ops[i];
        const xdec_op& second = d->ops[i + 1];
        if (first.handler == XH_IPUSH_F && second.handler == XH_IPUSH_F) {
            first.handler = XH_IPUSH2_F;
            first.b = second.a;
        }
    }
    return d;
}

namespace {
bool g_enabled = true;
}

const xdec_code* xdec_get(oset* set, int32_t module, const oseg* code) {
    if (!g_enabled || set == nullptr || code == nullptr || module < 0 || module >= set->nextent) return nullptr;
    omgr_module* m = set->modules[module];
    if (m == nullptr) return nullptr;
    omgr_sinf& si = m->sinf[OSID_INST];
    if (si.seg != code) return nullptr;
    auto* d = static_cast<xdec_code*>(si.decoded);
    if (d != nullptr && d->data == code->data && d->count == code->numused) return d;
    d = xdec_build(si.mtx, code);
    si.decoded = d;
    return d;
}

namespace testhooks {
void xdec_set_enabled(int on) { g_enabled = on != 0; }
}  // namespace testhooks
