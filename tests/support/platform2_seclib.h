// A recording stand-in for the NT helper library: every operation appends "name(arguments)" to
// Platform2SecLib::calls and answers 42, so tests see exactly what the forwarders pass.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/winsvc.h"

// Offers a table of fake functions that log their calls and touch no real object. install() hands
// lookup() to the service layer, lookup() turns a name into one of the static functions, and each
// of those formats its arguments with fmt() and passes the line to note(). The log is a single
// list shared by the whole process, so it grows until the next install() or until a test clears
// it.
struct Platform2SecLib {
    static std::vector<std::string>& calls() {
        static std::vector<std::string> c;
        return c;
    }
    // Gives %s a printable text for a null pointer, which printf functions do not accept.
    static const char* s(const void* p) { return p ? static_cast<const char*>(p) : "(null)"; }
    static int note(const std::string& text) {
        calls().push_back(text);
        return 42;
    }
    static std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2))) {
        // Longer lines are cut to 511 characters plus the NUL.
        char buf[512];
        va_list ap;
        va_start(ap, f);
        vsnprintf(buf, sizeof buf, f, ap);
        va_end(ap);
        return buf;
    }
    static int IsObjSecure(const char* n, int k, int f, int d) { return note(fmt("Sc_IsObjSecure(%s,%d,%d,%d)", s(n), k, f, d)); }
    static int MakeObjSecure(const void* o, int k, int f, int d) {
        // For kind 2 the object is not read as a string and the word "key" is logged in its place;
        // with f 1 and d 0 the line is "Sc_MakeObjSecure(key,2,1,0)". Any other kind needs a
        // NUL-terminated name or null.
        return note(fmt("Sc_MakeObjSecure(%s,%d,%d,%d)", k == 2 ? "key" : s(o), k, f, d));
    }
    static int MakeDirTreeSecure(const char* n, int f) { return note(fmt("Sc_MakeDirTreeSecure(%s,%d)", s(n), f)); }
    static int MakeObjUnsecure(const char* n, int k) { return note(fmt("Sc_MakeObjUnsecure(%s,%d)", s(n), k)); }
    static int SetObjOwner(const void* o, int k, const char* d, const char* u) {
        return note(fmt("Sc_SetObjOwner(%s,%d,%s,%s)", k == 2 ? "key" : s(o), k, s(d), s(u)));
    }
    static int SetDirTreeOwner(const char* n, const char* d, const char* u) {
        return note(fmt("Sc_SetDirTreeOwner(%s,%s,%s)", s(n), s(d), s(u)));
    }
    static int AddAccess(const void* o, int k, const char* d, const char* u, int a, int key) {
        return note(fmt("Sc_AddAccess(%s,%d,%s,%s,%d,%d)", k == 2 ? "key" : s(o), k, s(d), s(u), a, key));
    }
    static int AddAccessDir(const char* n, const char* d, const char* u, int a) {
        return note(fmt("Sc_AddAccessDir(%s,%s,%s,%d)", s(n), s(d), s(u), a));
    }
    static LoadDll_proc lookup(const char* name) {
        struct E {
            const char* n;
            LoadDll_proc p;
        };
        // The casts drop the real signatures, so a caller must cast each pointer back to the exact
        // type of its function before calling it.
        static const E table[] = {
            {"Sc_IsObjSecure", reinterpret_cast<LoadDll_proc>(&IsObjSecure)},
            {"Sc_MakeObjSecure", reinterpret_cast<LoadDll_proc>(&MakeObjSecure)},
            {"Sc_MakeDirTreeSecure", reinterpret_cast<LoadDll_proc>(&MakeDirTreeSecure)},
            {"Sc_MakeObjUnsecure", reinterpret_cast<LoadDll_proc>(&MakeObjUnsecure)},
            {"Sc_SetObjOwner", reinterpret_cast<LoadDll_proc>(&SetObjOwner)},
            {"Sc_SetDirTreeOwner", reinterpret_cast<LoadDll_proc>(&SetDirTreeOwner)},
            {"Sc_AddAccess", reinterpret_cast<LoadDll_proc>(&AddAccess)},
            {"Sc_AddAccessDir", reinterpret_cast<LoadDll_proc>(&AddAccessDir)},
        };
        for (const E& e : table)
            if (!strcmp(e.n, name)) return e.p;
        // Names must match exactly, case included; others give null.
        return nullptr;
    }
    // Puts the recorder in place of the library.
    static void install() {
        // The reset comes before the lookup is set, so it cannot undo it.
        testhooks::winsvc_reset();
        calls().clear();
        testhooks::winsvc_set_library(&lookup);
    }
};
