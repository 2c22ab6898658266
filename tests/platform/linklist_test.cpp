/*
 * Exercises a linked list that has a cursor, checking return values, errno and the cursor position
 * after each kind of operation. The fixture creates the main list and destroys whatever lists are
 * still valid at the end; tests fill it, move or search with the cursor, and read the result
 * through current(). Nodes either refer to the caller's data or own a copy, and the copy, move and
 * pop tests pin down which memory survives. Two errno values recur: ENOENT for a node that is not
 * there, EEXIST for a bad list or for creating over a valid one.
 */
#include "platform/linklist.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A list of referring nodes over a fixed array of texts, destroyed with the fixture.
class LinklistTest : public ::testing::Test {
protected:
    // Create refuses a pointer that already holds a valid list, so list_ has to be null here. The
    // test framework builds a new fixture object for each test, which guarantees that.
    void SetUp() override { ASSERT_EQ(1, Linklist_Create(&list_, "test list")); }
    // The validity checks let a test leave other_ null or destroy a list itself. The referring
    // nodes point into texts_, which outlives this call.
    void TearDown() override {
        if (Linklist_IsValid(list_)) Linklist_Destroy(&list_);
        if (Linklist_IsValid(other_)) Linklist_Destroy(&other_);
    }
    // Appends references to the first n texts, so n may be at most 4. On an empty list the cursor
    // ends on "a". A failed assertion leaves just this helper, not the calling test.
    void fill(int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(1, Linklist_Append(list_, texts_[i]));
    }
    // The text at the cursor, or "-" when there is none.
    std::string current() {
        void* data = nullptr;
        if (!Linklist_GetData(list_, &data)) return "-";
        return static_cast<const char*>(data);
    }

    // Each text is one letter and its terminator. Nodes hold the addresses of these arrays, which
    // lets tests tell identity from equal content.
    char texts_[4][2] = {"a", "b", "c", "d"};
    Linklist_t* list_ = nullptr;
    Linklist_t* other_ = nullptr;
};

TEST_F(LinklistTest, CursorMovesAtTheEnds) {
    fill(3);
    struct Step {
        const char* what;
        int (*op)(Linklist_t*);
        int result;
        int err;  // errno after a failure
        const char* cursor;
    };
    // The rows are one continuous sequence, each starting from the state the previous one left. A
    // failed move keeps the cursor where it was. Removing the tail leaves no current node, while
    // removing the head passes the cursor to the next node.
    const Step steps[] = {
        {"first append made a current", nullptr, 1, 0, "a"},
        {"prev at head", Linklist_Prev, 0, ENOENT, "a"},
        {"next", Linklist_Next, 1, 0, "b"},
        {"last", Linklist_Last, 1, 0, "c"},
        {"next at tail", Linklist_Next, 0, ENOENT, "c"},
        {"remove tail", Linklist_Remove, 1, 0, "-"},
        {"next without current", Linklist_Next, 0, ENOENT, "-"},
        {"remove without current", Linklist_Remove, 0, ENOENT, "-"},
        {"first", Linklist_First, 1, 0, "a"},
        {"remove head", Linklist_Remove, 1, 0, "b"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // The first row has no operation and checks just the cursor that fill() left behind.
        if (s.op != nullptr) {
            errno = 0;
            EXPECT_EQ(s.result, s.op(list_));
            if (s.result == 0) {
                EXPECT_EQ(s.err, errno);
            }
        }
        EXPECT_EQ(s.cursor, current());
    }
    // Of the three nodes, "c" and "a" have been removed, so "b" remains. Removing it must leave a
    // valid empty list that counts 0, unlike the -1 given for a bad list.
    EXPECT_EQ(1, Linklist_Count(list_));
    void* data = nullptr;
    errno = 0;
    Linklist_Last(list_);
    EXPECT_EQ(1, Linklist_Remove(list_));
    EXPECT_EQ(0, Linklist_GetData(list_, &data));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0, Linklist_Count(list_));
}

TEST_F(LinklistTest, AppendMovesTheCursorOnlyOnAnEmptyList) {
    EXPECT_EQ("-", current());
    fill(1);
    EXPECT_EQ("a", current());
    // The second append goes to the tail and must not disturb a cursor that is already set.
    ASSERT_EQ(1, Linklist_Append(list_, texts_[1]));
    EXPECT_EQ("a", current());
    EXPECT_EQ(2, Linklist_Count(list_));
}

TEST_F(LinklistTest, GotoNthBounds) {
    fill(3);
    ASSERT_EQ(1, Linklist_GotoNth(list_, 2));
    EXPECT_EQ("c", current());
    // Indexes start at 0, so with three nodes 2 is the last and 3 is already out of range. A
    // refused index leaves the cursor on "c".
    for (int n : {3, -1, 100}) {
        errno = 0;
        EXPECT_EQ(0, Linklist_GotoNth(list_, n)) << n;
        EXPECT_EQ(ENOENT, errno);
        EXPECT_EQ("c", current());
    }
    void* data = nullptr;
    ASSERT_EQ(1, Linklist_GetNth(list_, 0, &data));
    EXPECT_STREQ("a", static_cast<char*>(data));
    ASSERT_EQ(1, Linklist_Create(&other_, "empty"));
    errno = 0;
    // Even index 0 is missing in an empty list. The error is ENOENT, because the list itself is
    // valid.
    EXPECT_EQ(0, Linklist_GotoNth(other_, 0));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(LinklistTest, InsertGoesBeforeTheCurrentNode) {
    ASSERT_EQ(1, Linklist_Insert(list_, texts_[1]));  // empty list: becomes the current node
    EXPECT_EQ("b", current());
    ASSERT_EQ(1, Linklist_Insert(list_, texts_[0]));  // before the head: new head, cursor stays
    EXPECT_EQ("b", current());
    ASSERT_EQ(1, Linklist_Append(list_, texts_[3]));
    ASSERT_EQ(1, Linklist_Last(list_));
    ASSERT_EQ(1, Linklist_Insert(list_, texts_[2]));
    EXPECT_EQ("d", current());
    // No current node on a non-empty list: the node goes to the tail, the cursor stays null.
    ASSERT_EQ(1, Linklist_Remove(list_));
    // Removing the tail "d" left no cursor. The size 2 covers the letter and its terminator, so
    // the copy can be read as a string later.
    ASSERT_EQ(1, Linklist_InsertCopy(list_, "e", 2));
    EXPECT_EQ("-", current());
    std::string order;
    void* data = nullptr;
    // The walk moves the list's own cursor. It ends when GetNext fails at the tail, which leaves
    // the cursor on "e". The order is built up as b, ab, abd, abcd, abc, abce.
    for (int ok = Linklist_GetFirst(list_, &data); ok; ok = Linklist_GetNext(list_, &data)) {
        order += static_cast<char*>(data);
    }
    EXPECT_EQ("abce", order);
    size_t size = 99;
    EXPECT_EQ(1, Linklist_IsCopy(list_, &size));  // the cursor ended on the tail copy
    EXPECT_EQ(2u, size);
    ASSERT_EQ(1, Linklist_First(list_));
    errno = 0;
    // Zero is a valid answer here, not a failure: the node is a reference, so the size is reset
    // from 2 to 0 and errno stays untouched.
    EXPECT_EQ(0, Linklist_IsCopy(list_, &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0, errno);
}

TEST_F(LinklistTest, SearchFromTheCursorAndFromTheHead) {
    fill(4);
    ASSERT_EQ(1, Linklist_GotoNth(list_, 1));
    // The search runs forward from the cursor, here from "b", and stops with the cursor on the
    // match.
    EXPECT_EQ(1, Linklist_FindString(list_, "c"));
    EXPECT_EQ("c", current());
    // "a" lies behind the cursor: a miss, and the cursor is left on the tail.
    errno = 0;
    EXPECT_EQ(0, Linklist_FindString(list_, "a"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ("d", current());
    // From the tail only the tail is tested.
    EXPECT_EQ(0, Linklist_FindString(list_, "b"));
    EXPECT_EQ(1, Linklist_FindString(list_, "d"));
    // The From variants start at the head, so "a" is found although the cursor stood on the tail.
    EXPECT_EQ(1, Linklist_FindStringFrom(list_, "a"));
    EXPECT_EQ("a", current());

    EXPECT_EQ(1, Linklist_FindPointerFrom(list_, texts_[2]));
    EXPECT_EQ("c", current());
    char same_text[] = "c";
    // Pointer search compares addresses: same_text has the same content as the third node but is a
    // different array, so it misses.
    EXPECT_EQ(0, Linklist_FindPointerFrom(list_, same_text));

    EXPECT_EQ(1, Linklist_FindBytesFrom(list_, "b", 1));
    EXPECT_EQ("b", current());
    errno = 0;
    EXPECT_EQ(0, Linklist_FindBytesFrom(list_, "b", 0));  // size 0 never matches
    EXPECT_EQ(ENOENT, errno);

    // A comparison function receives the node's data first and the key second, and returns 0 for a
    // match, as strcmp does. Without captures the lambda converts to a plain function pointer.
    auto second_is = [](const void* data, const void* key) {
        return static_cast<const char*>(data)[0] == *static_cast<const char*>(key) ? 0 : 1;
    };
    char key = 'd';
    EXPECT_EQ(1, Linklist_FindFrom(list_, second_is, &key));
    EXPECT_EQ("d", current());
    EXPECT_EQ(0, Linklist_ComparePointer(texts_[0], texts_[0]));
    EXPECT_EQ(1, Linklist_ComparePointer(texts_[0], texts_[1]));
}

TEST_F(LinklistTest, CopiesBelongToTheirList) {
    char data[] = "owned";
    ASSERT_EQ(1, Linklist_AppendCopy(list_, data, sizeof data));
    ASSERT_EQ(1, Linklist_Append(list_, texts_[0]));
    strcpy(data, "xxxxx");  // the list holds its own copy
    ASSERT_EQ(1, Linklist_Create(&other_, "target"));

    ASSERT_EQ(1, Linklist_First(list_));
    // Copying an owning node gives the target a separate copy. Removing the source node before
    // reading the target proves this, since a shared buffer would be gone by then.
    ASSERT_EQ(1, Linklist_CopyCurrent(list_, other_));
    ASSERT_EQ(1, Linklist_Remove(list_));  // frees the source's copy
    void* copied = nullptr;
    ASSERT_EQ(1, Linklist_GetFirst(other_, &copied));
    EXPECT_STREQ("owned", static_cast<char*>(copied));
    size_t size = 0;
    EXPECT_EQ(1, Linklist_IsCopy(other_, &size));
    EXPECT_EQ(sizeof data, size);

    // A referring node stays a reference to the same data.
    ASSERT_EQ(1, Linklist_First(list_));
    // A move takes the node out of the source, whose count drops to 0, and puts it at the target's
    // tail with its pointer unchanged.
    ASSERT_EQ(1, Linklist_MoveCurrent(list_, other_));
    EXPECT_EQ(0, Linklist_Count(list_));
    void* moved = nullptr;
    ASSERT_EQ(1, Linklist_GetLast(other_, &moved));
    EXPECT_EQ(static_cast<void*>(texts_[0]), moved);
    // The size pointer is optional: null asks just whether the node owns its data.
    EXPECT_EQ(0, Linklist_IsCopy(other_, nullptr));

    errno = 0;
    EXPECT_EQ(0, Linklist_CopyAll(list_, other_));  // empty source
    EXPECT_EQ(ENOENT, errno);
    // The direction is now reversed, and the empty list_ receives both kinds of node: the owned
    // text and the reference.
    ASSERT_EQ(1, Linklist_CopyAll(other_, list_));
    EXPECT_EQ(2, Linklist_Count(list_));
    void* tail = nullptr;
    ASSERT_EQ(1, Linklist_GetData(other_, &tail));  // the source's cursor ends on its tail
    EXPECT_EQ(static_cast<void*>(texts_[0]), tail);

    char buffer[8] = {};
    ASSERT_EQ(1, Linklist_First(list_));
    ASSERT_EQ(1, Linklist_Next(list_));
    // Removing the referring second node makes the owned copy the tail, which PopLastCopy needs.
    // It works from the tail, although this removal left no cursor. Six bytes are "owned" with its
    // terminator.
    ASSERT_EQ(1, Linklist_Remove(list_));
    ASSERT_EQ(1, Linklist_PopLastCopy(list_, buffer, 6));
    EXPECT_STREQ("owned", buffer);
    EXPECT_EQ(0, Linklist_Count(list_));
    errno = 0;
    EXPECT_EQ(0, Linklist_PopLastCopy(list_, buffer, 6));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(LinklistTest, PopLastHandsOutReferences) {
    fill(2);
    void* data = nullptr;
    ASSERT_EQ(1, Linklist_PopLast(list_, &data));
    EXPECT_EQ(static_cast<void*>(texts_[1]), data);
    // The cursor was on "a", which is still in the list, yet popping the tail leaves no current
    // node. Callers must set the cursor again before using it.
    EXPECT_EQ("-", current());
    EXPECT_EQ(1, Linklist_Count(list_));
}

TEST_F(LinklistTest, PopLastOfAnOwnedCopyIsRefused) {
    ASSERT_EQ(1, Linklist_AppendCopy(list_, "x", 2));
    void* data = nullptr;
    // Removing an owning node frees its copy, so a popped pointer would dangle; PopLastCopy serves
    // such nodes. The death check runs in a child process, leaving this process's list intact for
    // TearDown.
    EXPECT_DEATH(Linklist_PopLast(list_, &data), "Assertion failed: Linklist_PopLast on a node that owns a copy");
}

TEST_F(LinklistTest, BadListsAreRefused) {
    Linklist_t fake{};
    fake.magic = LINKLIST_MAGIC;  // the right magic word alone does not make a list
    Linklist_t* destroyed = nullptr;
    ASSERT_EQ(1, Linklist_Create(&destroyed, "gone"));
    // Destroy sets the caller's pointer to null, so the old address has to be kept beforehand to
    // test a list that no longer exists.
    Linklist_t* dangling = destroyed;
    ASSERT_EQ(1, Linklist_Destroy(&destroyed));
    EXPECT_EQ(nullptr, destroyed);

    for (Linklist_t* bad : {static_cast<Linklist_t*>(nullptr), &fake, dangling}) {
        void* data = nullptr;
        EXPECT_EQ(0, Linklist_IsValid(bad));
        errno = 0;
        // Count and ForEach report a bad list as -1, because 0 is a possible genuine result for
        // them. The other calls here return 0 on failure.
        EXPECT_EQ(-1, Linklist_Count(bad));
        EXPECT_EQ(EEXIST, errno);
        errno = 0;
        EXPECT_EQ(0, Linklist_First(bad));
        EXPECT_EQ(EEXIST, errno);
        errno = 0;
        EXPECT_EQ(0, Linklist_Append(bad, &data));
        EXPECT_EQ(EEXIST, errno);
        errno = 0;
        EXPECT_EQ(0, Linklist_AppendCopy(bad, "x", 2));
        EXPECT_EQ(EEXIST, errno);
        errno = 0;
        EXPECT_EQ(0, Linklist_InsertCopy(bad, "x", 2));
        EXPECT_EQ(EEXIST, errno);
        errno = 0;
        EXPECT_EQ(-1, Linklist_ForEach(bad, [](void*) { return 0; }));
        EXPECT_EQ(EEXIST, errno);
        // Destroy takes the address of a pointer, so it is given a local variable that holds the
        // bad value.
        Linklist_t* copy = bad;
        errno = 0;
        EXPECT_EQ(0, Linklist_Destroy(&copy));
        EXPECT_EQ(EEXIST, errno);
    }
    errno = 0;
    EXPECT_EQ(0, Linklist_Create(&list_, "again"));  // still holds a valid list
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(1, Linklist_IsValid(list_));
}

TEST_F(LinklistTest, ForEachCountsZeroResults) {
    errno = 0;
    // An empty list gives -1 with ENOENT, which keeps it apart from a walk in which no callback
    // returned 0.
    EXPECT_EQ(-1, Linklist_ForEach(list_, [](void*) { return 0; }));
    EXPECT_EQ(ENOENT, errno);
    fill(4);
    // The callback is a plain function pointer and cannot capture, so it needs a variable with
    // static storage. That outlives the test, hence the explicit clear.
    static std::string seen;
    seen.clear();
    int zeros = Linklist_ForEach(list_, [](void* data) {
        seen += static_cast<char*>(data);
        // The length after each node is 1, 2, 3 and 4, so the results are 1, 0, 1, 0 and two zeros
        // are counted. A non-zero result does not stop the walk.
        return seen.size() % 2 == 0 ? 0 : 1;
    });
    EXPECT_EQ(2, zeros);
    EXPECT_EQ("abcd", seen);
    EXPECT_EQ("d", current());

    // Every node sees the further arguments from their start.
    seen.clear();
    zeros = Linklist_ForEachArgs(
        list_,
        [](void* data, va_list args) {
            // Reading advances the argument list. If it were not restarted for each node, the
            // second one would read past the 7.
            const char* prefix = va_arg(args, const char*);
            int n = va_arg(args, int);
            seen += std::string(prefix) + static_cast<char*>(data) + std::to_string(n);
            return 0;
        },
        "<", 7);
    EXPECT_EQ(4, zeros);
    EXPECT_EQ("<a7<b7<c7<d7", seen);
}

TEST_F(LinklistTest, DumpFormat) {
    char name40[] = "0123456789012345678901234567890123456789";
    Linklist_t* named = nullptr;
    ASSERT_EQ(1, Linklist_Create(&named, name40));
    // The list stores its own name, cutting 40 characters to 32.
    EXPECT_STREQ("01234567890123456789012345678901", named->name);
    ASSERT_EQ(1, Linklist_Append(named, texts_[0]));
    ASSERT_EQ(1, Linklist_AppendCopy(named, "zz", 3));
    ASSERT_EQ(1, Linklist_Last(named));
    // The copy's address is known just to the node, and the expected text below has to print it.
    void* copy = named->tail->data;

    testing::internal::CaptureStdout();
    Linklist_Dump(named, nullptr);
    Linklist_Dump(nullptr, nullptr);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();

    char expected[512];
    // A null callback selects the built-in node line, where the star marks the current node, here
    // the tail. The last line comes from dumping a null list.
    snprintf(expected, sizeof expected,
             "*** Dump for Linklist_t \"01234567890123456789012345678901\"\n"
             "    Node: 000 (Data: %p Copy? FALSE)\n"
             "    Node: 001 (Data: %p Copy?  TRUE) *\n"
             "*** Dump for Linklist_t \"01234567890123456789012345678901\" done\n"
             "*** Dump failed, bad Linklist_t!\n",
             static_cast<void*>(texts_[0]), copy);
    EXPECT_EQ(expected, out);
    Linklist_Destroy(&named);

    fill(2);
    testing::internal::CaptureStdout();
    // A callback replaces the node lines but not the header and footer. "0:a:0:1" reads as index
    // 0, text "a", not a copy, current.
    Linklist_Dump(list_, [](int index, void* data, int is_copy, int is_current) {
        printf("%d:%s:%d:%d\n", index, static_cast<char*>(data), is_copy, is_current);
    });
    fflush(stdout);
    EXPECT_EQ("*** Dump for Linklist_t \"test list\"\n0:a:0:1\n1:b:0:0\n*** Dump for Linklist_t \"test list\" done\n",
              testing::internal::GetCapturedStdout());
}

}  // namespace
