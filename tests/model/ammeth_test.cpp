// Method attributes on the fixture repository: compiled on demand through the compiler stand-in,
// their image stored with the attribute, reloaded and run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/dbat.h"
#include "db/dbatrow.h"
#include "db/dbs.h"
#include "model/am.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"
#include "support/model_fixture.h"
#include "tav/amac.h"

namespace ammeth_test {

// A method answering its text: "<word> <attribute name>".
std::string says(const char* word) {
    return std::string(".file \"m.tv\"\n.func m(cv : compver, n : string) : string\n    push    \"") + word +
           " \"\n    concat  %n\n    fret    $0\n.endfunc\n";
}

class Methods : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        if (HasFatalFailure()) return;
        mseam_set_attr_value(nullptr);
        mseam_set_method(nullptr);
    }
    dval str(const char* text) {
        dval v{};
        dstr* s = dstr_create(mtx_, text, std::strlen(text));
        dval_set(&v, BT_STRING, INIT | ABSP, mtx_, reinterpret_cast<intptr_t>(s));
        return v;
    }
    // The method run as an evaluated value.
    std::string run(int32_t cv, const char* name) {
        dval v{};
        if (!am_attr_get_value(cv, name, mtx_, 1, 1, &v)) return "(failed)";
        const char* t = mseam_text(&v);
        return t ? t : "(no text)";
    }
    int binval_reads() const { return sql_runs("dbat_binval_qid0"); }
};

TEST_P(Methods, NewSourceIsCompiledAgain) {
    const int32_t cv = new_cv("file", "m.c", fx::T_FILE);
    const ENTID m = add_method(cv, "m", says("one"));
    EXPECT_EQ(0, dbat_has_binval(m.id, m.table));
    EXPECT_EQ("one m", run(cv, "m")) << stack_dump();
    EXPECT_EQ(1, dbat_has_binval(m.id, m.table));
    // Stored anew (within the same second as the load): the image is cleared (its length word
    // alone, 0), the module unloaded, and the next run compiles the new source and stores its image.
    const dval source = str(says("two").c_str());
    ASSERT_EQ(1, am_attr_set_value(cv, "m", mtx_, &source)) << stack_dump();
    int32_t size = -1;
    EXPECT_NE(nullptr, dbat_binval(m.id, m.table, &size));
    EXPECT_EQ(4, size);
    EXPECT_EQ("two m", run(cv, "m")) << stack_dump();
    EXPECT_EQ(1, dbat_has_binval(m.id, m.table));
    // Unloaded, it runs from the stored image without compiling.
    ASSERT_EQ(1, amac_unload_attr(m.id));
    const std::string before = testhooks::amac_last_command();
    ::unlink((home() + "/bin/vrk_tav").c_str());
    EXPECT_EQ("two m", run(cv, "m")) << stack_dump();
    EXPECT_EQ(before, testhooks::amac_last_command());
}

TEST_P(Methods, AFreshModuleRunsWithoutTheStoredImage) {
    const int32_t cv = new_cv("file", "f.c", fx::T_FILE);
    const ENTID m = add_method(cv, "m", says("fresh"));
    EXPECT_EQ("fresh m", run(cv, "m"));
    exec("update attrib set binval = NULL where id = " + std::to_string(m.id));
    const int reads = binval_reads();
    EXPECT_EQ("fresh m", run(cv, "m")) << stack_dump();
    EXPECT_EQ(reads, binval_reads());
}

TEST_P(Methods, ADamagedImageIsAReportedFailure) {
    const int32_t cv = new_cv("file", "d.c", fx::T_FILE);
    const ENTID m = add_method(cv, "m", says("damaged"));
    EXPECT_EQ("damaged m", run(cv, "m"));
    ASSERT_EQ(1, amac_unload_attr(m.id));
    ASSERT_EQ(1, dbt_start());
    const char garbage[] = "\0\0\0\x08garbage!";
    ASSERT_EQ(1, dbat_set_binval(m.id, m.table, garbage));
    ASSERT_EQ(1, dbt_commit(1));
    // Loading it fails as -1 (0 would name a module), and running it reports the failure.
    estack_clear(0);
    EXPECT_EQ(-1, am_attype_load(m, mtx_, 0));
    EXPECT_FALSE(estack_is_empty(0));
    estack_clear(0);
    EXPECT_EQ("(failed)", run(cv, "m"));
    EXPECT_FALSE(estack_is_empty(0));
    estack_clear(0);
    // Compiled again by force, it runs.
    EXPECT_EQ(1, am_attr_compile(cv, "m", 1)) << stack_dump();
    EXPECT_EQ("damaged m", run(cv, "m")) << stack_dump();
    EXPECT_EQ(0, am_attr_compile(cv, "nosuch", 0));
    EXPECT_EQ(std::vector<int>{13506}, stack_ids());
}

TEST_P(Methods, EvalAndBooleanResults) {
    const int32_t cv = new_cv("file", "e.c", fx::T_FILE);
    add_attr(cv, "text", fx::AT_STRING, stored_string("plain"));
    add_method(cv, "twice", R"(.file "twice.tv"
.func twice(a : string, b : string) : string
    push    %a
    concat  %b
    fret    $0
.endfunc
)");
    add_method(cv, "number", R"(.file "number.tv"
.func number(cv : compver, n : string) : integer
    fret    #4
.endfunc
)");
    add_method(cv, "broken", ".file \"broken.tv\"\n.func broken(\n");
    const char* const words[] = {"ab", "cd", nullptr};
    dval args{};
    ASSERT_EQ(1, dval_make_string_array(mtx_, words, &args));
    dval r{};
    EXPECT_EQ(1, am_attr_eval(cv, "twice", mtx_, &args, &r)) << stack_dump();
    EXPECT_STREQ("abcd", mseam_text(&r));
    EXPECT_EQ(1, am_attr_eval(0, "twice", mtx_, &args, &r));
    EXPECT_FALSE(dval_has_init(&r));
    struct Case {
        const char* name;
        int msg;
    };
    const Case refused[] = {{"text", 13508}, {"owner", 13500}, {"nosuch", 13506}, {"broken", 13703}};
    for (const Case& c : refused) {
        EXPECT_EQ(0, am_attr_eval(cv, c.name, mtx_, &args, &r)) << c.name;
        EXPECT_EQ(c.msg, estack_top_id(0)) << c.name << "\n" << stack_dump();
        estack_clear(0);
    }
    // A boolean call of a method answering an integer: 13505 naming it.
    const ENTID number = am_attr_lookup(cv, "number", 0);
    tavargs* list = interp_args_create(mtx_);
    ASSERT_EQ(1, interp_add_integral_arg(list, cv, BT_CV));
    ASSERT_EQ(1, interp_add_string_arg(list, "number"));
    EXPECT_EQ(0, am_attr_method_bool(number, "number", list, mtx_));
    interp_args_free(list);
    EXPECT_EQ(std::vector<int>{13505}, stack_ids());
    EXPECT_EQ("Attribute method 'number' returned value of the wrong type.", stack_text(13505));
    estack_clear(0);
    // Without eval access the method is not run.
    const int32_t closed = new_cv("file", "closed.c", fx::T_FILE, 0x03, "bob");
    add_method(closed, "number", R"(.file "number.tv"
.func number(cv : compver, n : string) : integer
    fret    #4
.endfunc
)");
    EXPECT_EQ(0, am_attr_eval(closed, "number", mtx_, &args, &r));
    EXPECT_EQ(7115, estack_top_id(0));
}

INSTANTIATE_DB_TESTS(Methods);

}  // namespace ammeth_test
