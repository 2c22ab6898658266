// Every fixed statement text of the database layer's operations, as written in the vendor dialect,
// prepared and run on a repository of the backend: the translator and the schema must take them all.
#include <gtest/gtest.h>

#include <string>

#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "support/db_fixture.h"

namespace sqlc_statements_test {

// The texts run from top to bottom on one repository, so rows that an insert leaves behind are
// there for the texts after it. That is harmless, since no text is checked for the rows it finds.
// Tabs and runs of blanks belong to the texts and put the translator's scanning to the test; don't
// tidy them. A new entry needs its comma: without it C++ joins two neighbouring literals into one
// text. Repeated texts, such as the two inserts into control, do no harm, because a statement's
// name comes from its position and not from its words.
const char* const kTexts[] = {
    "delete from attrib where id = ?",
    "delete from bind where has_asm = ? and has_bound_bs = ?",
    "delete from bsite where id = ?",
    "delete from compver where id = ?",
    "delete from control where id = ?",
    "delete from relate \t\t\twhere from_cv = ? and to_cv = ? and name = ?",
    "delete from relate where from_cv = ? or to_cv = ?",
    "delete from release where id not in ( select unique ( release ) from compver where release is not null )",
    "insert into \t\t\tbind (has_asm, has_bound_bs, has_parent, has_child, create_time, sync_time, wa_time) \t\t\tvalues (?, ?, ?, ?, ?, ?, ?)",
    "insert into acckeys ( attr_name , attr_value ) values ( ? , ? )",
    "insert into attrib (name, modify_time, textval, strval, \t\t\tintval, floatval, is_attr_of, has_attype)             values (?, ?, ?, ?, ?, ?, ?, ?)",
    "insert into bind(has_asm, has_bound_bs, has_parent, has_child,  \t\t\tcreate_time, sync_time, wa_time) values (?, ?, ?, ?, ?, ?, ?)",
    "insert into bsite (is_bsite_of, has_bstype, tag, has_next_bs) \t\t\tvalues (?, ?, ?, ?)",
    "insert into bsite (is_bsite_of, has_bstype, tag, has_next_bs, info) \t\t\tvalues (?, ?, ?, ?, ?)",
    "insert into control ( id , info ) values ( ? , ? )",
    "insert into control ( id , nextid , info ) values ( ? , 0 , ? )",
    "insert into relate (from_cv, to_cv, name, create_time) \t\t\tvalues (?, ?, ?, ?)",
    "insert into release ( name ) values ( '' )",
    "insert into release ( name ) values ( ? )",
    "select acc_key from acckeys where attr_name = ? and attr_value = ?",
    "select acc_key from acckeys where attr_name = ? and attr_value is null",
    "select binval from attrib where id = ?",
    "select compver.name, bind.has_child, bind.create_time \t\tfrom compver, bind where has_asm = ? and \t\thas_parent = ? and has_child = compver.id",
    "select count ( * ) from attrib where has_attype = ?",
    "select count ( * ) from bind where has_asm = ? and has_child = ?",
    "select count ( * ) from bind where has_asm = ?",
    "select count ( * ) from bind where has_child = ?",
    "select count ( * ) from bsite where has_bstype = ?",
    "select count ( * ) from bsite where is_bsite_of = ?",
    "select count ( * ) from compver where cvtype = ?",
    "select count ( * ) from compver where has_model = ?",
    "select count ( * ) from compver where has_super_type = ?",
    "select count ( * ) from relate where from_cv = ? and name = 'successor'",
    "select count(*) from bind \t\t\twhere has_asm = ? and has_bound_bs = ?",
    "select count(*) from relate \t\t\twhere from_cv = ? and to_cv = ? and name = ?",
    "select create_time from bind \t\t\twhere has_asm = ? and has_bound_bs = ?",
    "select create_time from compver where id = ?",
    "select create_time from relate \t\t\twhere from_cv = ? and to_cv = ? and name = ?",
    "select cvtype , name from compver where id = ?",
    "select has_asm from bind where has_bound_bs = ?",
    "select has_bound_bs, has_child, create_time \t\t\t\tfrom bind where has_asm = ? and has_parent = ?",
    "select has_bound_bs, has_child, create_time from bind where has_asm = ? and has_parent = ?",
    "select has_bound_bs, has_parent, create_time from bind where has_asm = ? and has_child = ?",
    "select has_bound_bs, has_parent, has_child, create_time \t\t\t\tfrom bind where has_asm = ?",
    "select has_child from bind where has_asm = ? and has_bound_bs = ?",
    "select has_child from bind where has_asm = ? and has_parent = ?",
    "select has_child from bind, compver where has_asm = ? and has_parent = ? \t\t and has_child = compver.id and name = ?",
    "select has_cvtype from compver where id = ?",
    "select has_model from compver where id = ?",
    "select has_next_bs from bsite where id = ?",
    "select has_super_type from compver where id = ?",
    "select id from bsite where has_next_bs < 0",
    "select id from bsite where has_next_bs = ?",
    "select id from bsite where is_bsite_of = ? and has_next_bs < 0 and id != ?",
    "select id from bsite where is_bsite_of = ? and has_next_bs < 0",
    "select id from bsite where is_bsite_of = ? and has_next_bs = ? and id != ?",
    "select id from bsite where is_bsite_of = ? and tag = ?",
    "select id from compver where has_super_type = ?",
    "select id from compver where subsystem = ? and cvtype = ? \t\t and name = ? and version = ?",
    "select id from release where name = ''",
    "select id from release where name = ?",
    "select id, info, has_bstype \t\t\t\tfrom bsite where is_bsite_of = ?",
    "select id, modify_time, textval, has_attype \t\t\t\tfrom attrib where is_attr_of = ? and name = ?",
    "select id, tag, info, ui_info, has_bstype, \t\t\t\thas_next_bs from bsite where is_bsite_of = ?",
    "select id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from bsite where info matches ?",
    "select info from bsite where id = ?",
    "select info from control where id = ?",
    "select is_attr_of from attrib where id = ?",
    "select is_attr_of from attrib where name = ? and (strval = '' or strval is null) for read only",
    "select is_attr_of from attrib where name = ? and strval = ? for read only",
    "select is_bsite_of from bsite where id = ?",
    "select is_bsite_of, count(*) from bsite, bind \t\twhere is_bsite_of = bind.has_child and bind.has_asm = ? and \t\tbind.has_parent = ? group by is_bsite_of",
    "select is_product from compver where id = ?",
    "select length(binval) from attrib where id = ?",
    "select max ( id ) from compver",
    "select modify_time from attrib where id = ?",
    "select modify_time from compver where id = ?",
    "select name from release where id = ?",
    "select name, modify_time, textval, is_attr_of, has_attype \t\t\t\tfrom attrib where id = ?",
    "select status, create_time, modify_time, owner, is_asm, \t\t\tis_model, subsystem, cvtype, name, version, release, is_product, \t\t\thas_cvtype, has_model, has_super_type from compver where id = ?",
    "select sync_time from bind \t\t\twhere has_asm = ? and has_bound_bs = ?",
    "select tag from bsite where id = ?",
    "select tag, info, ui_info, is_bsite_of, has_bstype,\t\t has_next_bs from bsite where id = ?",
    "select textval from attrib where id = ?",
    "select textval from attrib where name = ? and strval = ?  and is_attr_of = ? for read only",
    "select textval from attrib where name = ? and strval = ? for read only",
    "select ui_info from bsite where id = ?",
    "select ui_info from compver where id = ?",
    "select unique bsite.id from bsite where bsite.is_bsite_of = ? and bsite.id not in ( select has_bound_bs from bind where has_asm = ? and has_parent = ? )",
    "select unique compver.id from compver,bind where bind.has_child = compver.id and compver.is_asm = 1 and bind.has_asm = ?",
    "select unique count ( * ) from bind where has_parent = ? and has_asm = ?",
    "select unique count ( * ) from bsite where is_bsite_of = ?",
    "select unique from_cv from relate where to_cv = ? and name = ?",
    "select unique has_asm from bind where has_child = ?",
    "select unique has_bound_bs from bind where has_asm = ? and has_child = ?",
    "select unique has_child from bind where has_asm = ? and has_parent = ?",
    "select unique has_child from bind where has_asm = ?",
    "select unique has_child from bind, compver \t\twhere has_asm = ? and has_child = compver.id and is_asm > 0",
    "select unique has_parent from bind where has_asm = ? and has_child = ?",
    "select unique name from compver where cvtype = 'project'",
    "select unique name from relate where from_cv = ? or to_cv = ?",
    "select unique subsystem from compver ",
    "select unique to_cv from relate where from_cv = ? and name = ?",
    "select unique version from compver",
    "select unique(strval) from attrib where name = ? for read only",
    "select wa_time from bind where has_asm = ? and has_bound_bs = ?",
    "update attrib set (textval, modify_time) = \t\t\t(?, ?) where id = ?",
    "update attrib set (textval, modify_time, floatval) = \t\t\t(?, ?, ?) where id = ?",
    "update attrib set (textval, modify_time, intval) = \t\t\t(?, ?, ?) where id = ?",
    "update attrib set (textval, modify_time, strval) = \t\t\t(?, ?, ?) where id = ?",
    "update attrib set binval = ? where id = ?",
    "update attrib set modify_time = ? where id = ?",
    "update attrib set name = ? where id = ?",
    "update bind set (has_child, create_time, sync_time) = \t\t\t(?, ?, ?) where has_asm = ? and has_bound_bs = ?",
    "update bind set (has_parent, has_bound_bs, create_time) \t\t\t= (?, ?, ?) where has_asm = ? and has_bound_bs = ?",
    "update bind set create_time = ? \t\t\twhere has_asm = ? and has_bound_bs = ?",
    "update bind set sync_time = ? \t\t\twhere has_asm = ? and has_bound_bs = ?",
    "update bind set sync_time = ? where has_asm = ?",
    "update bind set wa_time = ? \t\t\twhere has_asm = ? and has_bound_bs = ?",
    "update bind set wa_time = ? where has_asm = ?",
    "update bsite set has_next_bs = ? where id = ?",
    "update bsite set info = ? where id = ?",
    "update bsite set tag = ? where id = ?",
    "update bsite set ui_info = ? where id = ?",
    "update compver set create_time = ? where id = ?",
    "update compver set cvtype = ? where id = ?",
    "update compver set has_cvtype = ? where id = ?",
    "update compver set has_super_type = ? where id = ?",
    "update compver set is_asm = ? where id = ?",
    "update compver set is_product = ? where id = ?",
    "update compver set modify_time = ? where id = ?",
    "update compver set name = ? where id = ?",
    "update compver set owner = ? where id = ?",
    "update compver set release = ? where id = ?",
    "update compver set status = ? where id = ?",
    "update compver set subsystem = ? where id = ?",
    "update compver set ui_info = ? where id = ?",
    "update compver set version = ? where id = ?",
    "update control set info = ? where id = ?",
    "update relate set create_time = ? where from_cv = ? and to_cv = ? and name = ?",
    "insert into compver (subsystem, cvtype, name, version, owner, status, create_time, modify_time, is_asm, is_model, is_product, has_cvtype, has_model, release) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "select unique compver.id, compver.status, compver.create_time, compver.modify_time, compver.owner, compver.is_asm, compver.is_model, compver.subsystem, compver.cvtype, compver.name, compver.version, compver.release, compver.is_product, compver.has_cvtype, compver.has_model, compver.has_super_type from  compver where subsystem matches ? and cvtype = ? and name matches ? and version = ?",
    "select unique compver.id, compver.status, compver.create_time, compver.modify_time, compver.owner, compver.is_asm, compver.is_model, compver.subsystem, compver.cvtype, compver.name, compver.version, compver.release, compver.is_product, compver.has_cvtype, compver.has_model, compver.has_super_type from compver where id in ( 12, 34)",
    // Built by their operations from a fixed form.
    "select id, name, modify_time, textval, has_attype from attrib where is_attr_of = 7 and (name = ? or name = ?)",
    "select id, name, modify_time, textval, has_attype from attrib where is_attr_of = 7 and has_attype = 3",
    "select id, name, modify_time, textval, has_attype from attrib where is_attr_of = 7",
    "select name from attrib where is_attr_of = 7 and has_attype = 3",
    "select name from attrib where is_attr_of = 7",
    "update compver set acc_key_3 = ? where id = ?",
    "update compver set acc_key_3 = NULL where id = ?",
    "update compver set acc_key_0 = ? where acc_key_0 is not null and id >= ? and id < ?",
    "select acc_key from acckeys where attr_name = ? and (attr_value is null or attr_value = '')",
    "select count(*) from compver",
    "select max(rowid) from compver",
    "select min(rowid) from bind",
    "select count(*) from sysindices where idxname='cv_name'",
    "select count ( * ) from systables where tabname in ( \"attrib\" , \"bind\" , \"bsite\" , \"compver\" , \"relate\" )",
    "insert into control ( id , nextid , info ) values ( ? , 0 , ? )",
    "insert into control ( id , info ) values ( ? , ? )",
    "select from_cv, to_cv, name from relate",
    "select from_cv, to_cv, name from relate where from_cv = ? and to_cv = ? and name = ?",
    "select unique name from compver where cvtype = 'project' and owner = ? and status = ?",
    "select unique subsystem from compver  where cvtype = ? and name = ?",
    "select unique version from compver where subsystem = ? and cvtype = ? and name = ? and owner = ? and status = ?",
    "select id, status, compver.create_time, modify_time, owner, is_asm, subsystem, cvtype, name, version, has_bound_bs, release, is_product, acc_key_1, acc_key_3 from compver, bind where compver.id = has_child and has_asm = ? and has_parent = ?",
    "select c.id, c.name, a.textval from                     compver c, attrib a                         where c.id in (select id from compver where cvtype = 'file') and                 a.is_attr_of = c.id and                 a.name = ?",
};

// Adds no state of its own to DbTest. The parameter of the suite is the backend, so the one test
// below meets the same list of texts on whichever backends the suite is instantiated with.
class Statements : public DbTest {
protected:
    // False because the tables the texts name come from the repository that the test makes in its
    // body, with the schema the loader gives it, and not from the fixture.
    bool schema() const override { return false; }
};

// Each text is prepared under a name and run once with every input NULL on a repository made by
// the loader: a query through a cursor to its end, any other statement executed.
TEST_P(Statements, EveryFixedTextRuns) {
    // The repository has to exist before the two dbs_ calls below, which get their paths from the
    // name returned here: the first takes the "/db" path under it, the second the name itself.
    const std::string db = make_base_repository("stmts");
    // The dbs_ calls report success as 1, while the sqlc calls further down report it as 0. Mind
    // the difference when moving a check from one to the other.
    ASSERT_EQ(1, dbs_init((db + "/db").c_str()));
    // From here on the sqlc calls name no database: they work on the one that is open, so this has
    // to succeed before the first prepare. On failure the layer's own message tells why.
    ASSERT_EQ(1, dbs_open(db.c_str())) << sqlc::status().message;
    // Serves twice: it makes the names of statements unique, and after the loop it tells how many
    // texts were reached.
    int n = 0;
    for (const char* text : kTexts) {
        // The count goes up before it is used, so the first text is s1. The first query in the
        // list is the 20th text and becomes s20, with the cursor s20_c.
        std::string name = "s" + std::to_string(++n);
        // A text that the translator or the server refuses here ends the whole test, as ASSERT
        // returns from the body, and the texts after it are not tried. The message carries the
        // text, since a name like s57 would tell little.
        ASSERT_EQ(0, sqlc::prepare(name, text)) << text << ": " << sqlc::status().message;
        // The inputs are counted from the text itself, so the list needs no second column of
        // numbers that could fall out of step with it.
        int params = 0;
        bool quoted = false;
        // One pass over the text, counting the question marks that stand outside single quotes.
        // For "update bind set (has_child, create_time, sync_time) = (?, ?, ?) where has_asm = ?
        // and has_bound_bs = ?" it ends with 5.
        for (const char* p = text; *p; ++p) {
            // An empty literal '' flips this twice and leaves it as it was, so in "name = ? and
            // (strval = '' or strval is null)" the scan is outside quotes again after the literal
            // and the count is 1. A doubled quote inside a literal works out the same way. Double
            // quotes are not followed.
            if (*p == '\'') quoted = !quoted;
            if (*p == '?' && !quoted) ++params;
        }
        // Made anew for each text, so that no inputs of the text before are carried over. It is
        // passed on even when it stays empty, as for "select count(*) from compver".
        sqlc::Desc in;
        // One NULL for each marker. In SQL a comparison with NULL is not true, so "where id = ?"
        // picks no row: such updates and deletes change nothing, and what is tested is that the
        // statement is taken and runs. The inserts do add rows, so the columns they fill from
        // inputs must accept NULL.
        for (int i = 0; i < params; ++i) in.in_null();
        std::string t = text;
        // True only when the text begins with "select" in lower case, with nothing before it. A
        // query written with a leading blank or in capitals would go to the execute branch
        // instead, so new entries must keep to this form.
        if (t.rfind("select", 0) == 0) {
            std::string cursor = name + "_c";
            // The cursor is declared on the prepared statement's name, so this comes after prepare
            // and before open. The inputs are not needed until the open.
            ASSERT_EQ(0, sqlc::declare(cursor, name)) << text;
            ASSERT_EQ(0, sqlc::open(cursor, &in)) << text << ": " << sqlc::status().message;
            // No receiving place is bound to it, because only the code of each fetch matters here
            // and not the values of the row.
            sqlc::Desc out;
            int rc;
            // The body is empty on purpose: rows are read and dropped until a fetch returns
            // something other than 0. A count over no matching rows still gives one row, so it
            // goes round once; a plain query that matches nothing stops at the first fetch.
            while ((rc = sqlc::fetch(cursor, out)) == 0) {
            }
            // The loop stops at an error as well as at the end of the rows, and this tells the two
            // apart: only SQL_NOTFOUND means that the query was read to its end.
            EXPECT_EQ(sqlc::SQL_NOTFOUND, rc) << text << ": " << sqlc::status().message;
            // The cursor is closed before the statement under it is freed below.
            EXPECT_EQ(0, sqlc::close(cursor));
        } else {
            // The code must be 0 even where the NULL inputs make an update or delete touch no row.
            // The last argument is null because these statements return no values.
            EXPECT_EQ(0, sqlc::execute(name, &in, nullptr)) << text << ": " << sqlc::status().message;
            // A site of a project holds one binding (the server counts NULLs as equal there, as the
            // vendor did): the binding the NULL inputs made goes before the next text makes one.
            exec("delete from bind where has_asm is null");
        }
        // Frees the name on both paths, so prepared statements don't pile up on the connection
        // over the run.
        EXPECT_EQ(0, sqlc::free(name)) << text;
    }
    // Guards against a list cut short by accident, which would otherwise pass with fewer texts
    // tried. The comparison is strict, so at least 141 texts are needed; lower the bound only when
    // texts are taken out deliberately.
    EXPECT_GT(n, 140);
}

// TEST_P only defines the test's pattern; this line gives it parameters to run with. Without it
// googletest would run nothing from the suite and report it as not instantiated.
INSTANTIATE_DB_TESTS(Statements);

}  // namespace sqlc_statements_test
