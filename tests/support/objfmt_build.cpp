/*
 * Assembles small object images for tests and moves their bytes in and out of memory files. An
 * objfmt_module creates its segments up front, its append methods hand back references that other
 * records can store, and image() attaches those segments to a new image. The byte helpers work on
 * plain vectors, and objfmt_empty_image joins both halves by writing a module without records to a
 * memory file and reading it back.
 */
#include "objfmt_build.h"

#include "runtime/estack.h"
#include "runtime/value/dval.h"

objfmt_module::objfmt_module() {
    mtx = mtx_open(__FILE__, __LINE__);
    for (int k = OSID_MIN; k <= OSID_MAX; ++k) {
        const int size = k == OSID_NAMES ? 1 : oseg_memory_elmtsize(k);
        segs[k] = oseg_create(mtx, k, size);
    }
}

oseg_ref objfmt_module::name(const char* text) {
    // Taken before the append, so the reference is that of the text's first byte; names elements
    // are one byte each.
    const oseg_ref first = oseg_make_ref(OSID_NAMES, segs[OSID_NAMES]->numused);
    oseg_append(segs[OSID_NAMES], text, static_cast<int>(std::string(text).size() + 1));
    return first;
}

oseg_ref objfmt_module::add(int segid, const void* rec) { return oseg_append(segs[segid], rec, 1); }

oseg_ref objfmt_module::add_dval(uint32_t tag, int32_t owner, uint32_t payload) {
    dval d{};
    d.tag = tag;
    d.owner = owner;
    dval_set_word(&d, payload);
    return add(OSID_DVAL, &d);
}

oseg_ref objfmt_module::empty_list() {
    // -1 marks the list as not made yet; later calls return the stored reference and append
    // nothing.
    if (empty_ == -1) empty_ = ilst_append(segs[OSID_ILST], -1);
    return empty_;
}

oimg* objfmt_module::image(const char* modname) {
    oimg* img = oimg_create(mtx, modname);
    for (int k = OSID_MIN; k <= OSID_MAX; ++k) oimg_add_seg(img, segs[k]);
    return img;
}

std::vector<unsigned char> objfmt_memfile_bytes(const std::string& name) {
    mfil* s = mfil_open(name.c_str(), "r");
    // A file that cannot be opened and one of length zero both give an empty vector.
    if (s == nullptr) return {};
    std::vector<unsigned char> out(static_cast<size_t>(s->file_info->length));
    if (!out.empty()) mfil_read(out.data(), 1, out.size(), s);
    mfil_close(s);
    return out;
}

void objfmt_put_memfile(const std::string& name, const std::vector<unsigned char>& bytes) {
    mfil_store_memfile(name.c_str(), bytes.data(), bytes.size());
}

void objfmt_put_be32(std::vector<unsigned char>& out, uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

std::vector<unsigned char> objfmt_wrap(const std::string& name, const std::vector<unsigned char>& image,
                                       const char* version) {
    std::vector<unsigned char> out;
    // Exactly eight bytes of version are copied without looking for a NUL, so shorter versions
    // need padding. With the name "ab" the head takes 16 bytes, the length word (3) 4 and the name
    // with its NUL 3, so the image starts at offset 23.
    const std::string head = std::string("!<oimg>\n") + std::string(version, 8);
    out.insert(out.end(), head.begin(), head.end());
    objfmt_put_be32(out, static_cast<uint32_t>(name.size() + 1));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

std::vector<unsigned char> objfmt_empty_image(const char* name) {
    objfmt_module m;
    oimg* img = m.image(name);
    const std::string file = std::string(mfil_memory_prefix()) + "objfmt_empty";
    mfil* s = mfil_open(file.c_str(), "w");
    oimg_write(img, s);
    // The writer is closed before the same name is opened again for reading.
    mfil_close(s);
    std::vector<unsigned char> out = objfmt_memfile_bytes(file);
    mfil_remove_memfile(file.c_str());
    return out;
}

int objfmt_top_id() { return estack_top_id(0); }

std::vector<std::string> objfmt_top_args() {
    std::vector<std::string> out;
    const estack_entry* e = estack_top();
    if (e == nullptr) return out;
    for (const emi_arg* a = e->args; a != nullptr; a = a->next) out.emplace_back(a->text);
    return out;
}
