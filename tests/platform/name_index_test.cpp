// The look-up table over a growing list: entries appended between reads are indexed at the next
// read, a repeated name maps to its first or last entry as asked, and a cleared table indexes the
// list again from its start.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/name_index.hpp"

namespace vorn::platform {
namespace {

// Feeds catch_up the list's length, a getter for the i-th name and the value to store for position
// i, here the position itself, so find answers with indices.
template <class Index>
void catch_up(Index& index, const std::vector<std::string>& names) {
    index.catch_up(names.size(), [&](std::size_t i) -> const std::string& { return names[i]; },
                   [](std::size_t i) { return i; });
}

TEST(NameIndex, IndexesWhatWasAppendedSinceTheLastRead) {
    std::vector<std::string> names{"a", "b"};
    // NameWins::First keeps a name's earliest entry; with NameWins::Last a later entry replaces
    // it.
    NameIndex<std::size_t, NameWins::First> index;
    catch_up(index, names);
    EXPECT_EQ(index.find("b"), 1u);
    EXPECT_FALSE(index.find("c"));
    names.push_back("c");
    EXPECT_FALSE(index.find("c")) << "a name is found only once the table has caught up";
    catch_up(index, names);
    EXPECT_EQ(index.find("c"), 2u);
    // indexed() counts the list entries read so far, which here is all three.
    EXPECT_EQ(index.indexed(), 3u);
}

TEST(NameIndex, ARepeatedNameMapsToItsFirstOrLastEntry) {
    const std::vector<std::string> names{"x", "y", "x", "x"};
    NameIndex<std::size_t, NameWins::First> first;
    NameIndex<std::size_t, NameWins::Last> last;
    catch_up(first, names);
    catch_up(last, names);
    EXPECT_EQ(first.find("x"), 0u);
    EXPECT_EQ(last.find("x"), 3u);
    EXPECT_EQ(first.find("y"), 1u);
    EXPECT_EQ(last.find("y"), 1u);
}

TEST(NameIndex, AClearedTableIndexesAReplacedListFromItsStart) {
    std::vector<std::string> names{"old", "gone"};
    NameIndex<std::size_t, NameWins::First> index;
    catch_up(index, names);
    names = {"new"};
    // clear forgets both the names and the count read, so "gone" can no longer be found and
    // reading starts again at position 0.
    index.clear();
    catch_up(index, names);
    EXPECT_EQ(index.find("new"), 0u);
    EXPECT_FALSE(index.find("gone"));
    EXPECT_EQ(index.indexed(), 1u);
}

struct Named {
    std::string name;
};

TEST(NameIndex, APositionIsFoundInAGrownListAndInAReplacedOne) {
    std::vector<Named> list{{"a"}, {"b"}, {"a"}};
    NameIndex<std::size_t, NameWins::First> index;
    // position_in catches up on the list itself, taking each entry's name through the member
    // pointer, and then looks the name up; the repeated "a" still resolves to its first entry.
    EXPECT_EQ(index.position_in(list, &Named::name, "a"), 0u);
    list.push_back({"c"});
    EXPECT_EQ(index.position_in(list, &Named::name, "c"), 3u) << "the grown entries are indexed at the look-up";
    list = {{"c"}};
    EXPECT_EQ(index.position_in(list, &Named::name, "c"), 0u) << "a shorter list is indexed anew";
    EXPECT_FALSE(index.position_in(list, &Named::name, "b"));
    const std::vector<std::string> names{"x", "y"};
    NameIndex<std::size_t, NameWins::First> plain;
    // std::identity lets a list of plain strings serve as its own names.
    EXPECT_EQ(plain.position_in(names, std::identity{}, "y"), 1u);
}

}  // namespace
}  // namespace vorn::platform
