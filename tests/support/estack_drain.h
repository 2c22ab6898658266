// The error stack as tests compare it: its entries oldest first, the stack emptied.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "runtime/emi.h"
#include "runtime/estack.h"

namespace testsupport {

// A message and its argument texts.
struct Pushed {
    int msg;
    std::vector<std::string> args;
    bool operator==(const Pushed& o) const { return msg == o.msg && args == o.args; }
};

// The same with the severity it was pushed at.
struct PushedAt {
    int msg;
    int severity;
    std::vector<std::string> args;
    bool operator==(const PushedAt& o) const { return msg == o.msg && severity == o.severity && args == o.args; }
};

inline std::ostream& operator<<(std::ostream& os, const Pushed& p) {
    os << p.msg << "(";
    for (const std::string& a : p.args) os << "'" << a << "' ";
    return os << ")";
}

inline std::ostream& operator<<(std::ostream& os, const PushedAt& p) {
    os << p.msg << "/" << p.severity << "(";
    for (const std::string& a : p.args) os << "'" << a << "' ";
    return os << ")";
}

inline std::vector<PushedAt> drain_with_severity() {
    std::vector<PushedAt> out;
    for (const estack_entry* e = estack_top(); e; e = e->older) {
        PushedAt p{e->msg_id, e->severity, {}};
        for (const emi_arg* a = e->args; a; a = a->next) p.args.push_back(a->text ? a->text : "");
        out.insert(out.begin(), p);
    }
    testhooks::estack_reset();
    return out;
}

inline std::vector<Pushed> drain() {
    std::vector<Pushed> out;
    for (PushedAt& p : drain_with_severity()) out.push_back(Pushed{p.msg, std::move(p.args)});
    return out;
}

}  // namespace testsupport
